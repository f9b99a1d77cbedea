// Update runs against a real HTTP and HTTPS server on 127.0.0.1, started once for the suite.
#include "update/update_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/system/fake/fake_system.h"
#include "update/local_server.h"
#include "update/other_user.h"
#include "update/version_description.h"

namespace ql::update {
namespace {

namespace fs = std::filesystem;
using common::Json;
using common::to_json_text;
using ql::testing::TempDir;
using std::chrono::milliseconds;
using testing::LocalServer;

// The first event of every run, which a run sends before any request. Events are compared as exact
// compact JSON text, so key order and spacing must match what to_json_text writes.
constexpr const char* kStart = R"({"pct":0,"state":"downloading"})";
// A fixed wall clock of 1,700,000,000 seconds, returned by system_now in test_seams. That is why
// every version request below carries the query ?t=1700000000.
const std::chrono::system_clock::time_point kWallClock{std::chrono::seconds(1'700'000'000)};

// Collects everything one run reported, in order. The update thread fills it through the callbacks
// built in run(), under a shared mutex, and run() copies it out when it returns.
struct Outcome {
  std::vector<std::string> events;  // compact JSON texts, in order
  // Codes passed to app_exit. An empty list means the run never asked the app to quit.
  std::vector<int> exits;
  // Each duration passed to seams.pause, recorded before any pause hook of the test runs.
  std::vector<milliseconds> pauses;
};

// Reads the whole file as bytes. If the file cannot be opened, nothing is read and the result is
// an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls done every 5 ms on the steady clock. Returns false once the deadline has passed and done
// still fails, so callers report a stuck run instead of hanging.
bool wait_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// One LocalServer is shared by the whole suite. Each test gets its own path prefix case_, so the
// files stored on the server and the request log lines of different tests never mix. HOME and
// XDG_CACHE_HOME point into a fresh temporary folder per test.
class UpdateRun : public ::testing::Test {
 protected:
  // The server is created once, before the first test, and deleted after the last one.
  static void SetUpTestSuite() { server_ = new LocalServer(true); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // The static counter keeps counting across tests (case1, case2, ...). A prefix is therefore
    // never reused while the suite-wide server and its request log live.
    static int counter = 0;
    case_ = "case" + std::to_string(++counter);
    // The cache folder is the home folder: only folders from there down are checked.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", cache_.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
    ::unsetenv("QLCHATS_UPDATE_DRYRUN");
  }
  // Puts HOME back and clears the two variables, so the next test's SetUp starts from the same
  // environment.
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("QLCHATS_UPDATE_DRYRUN");
  }

  LocalServer& server() { return *server_; }
  std::string base() { return server().http_base() + "/" + case_; }
  // The updates folder the run is expected to create inside XDG_CACHE_HOME. Tests check its mode
  // and contents here.
  fs::path folder() { return cache_.path() / "quillory-chats" / "updates"; }
  // The installer file name embeds the version string. This is why versions that could leave the
  // folder are rejected in a later test.
  fs::path installer_path(const std::string& version) {
    return folder() / ("Quillory-Chats-Setup-" + version + ".exe");
  }

  void publish_body(const std::string& body) { server().put(case_ + "/dl/version.json", body); }
  // Publishes `version` with the installer `content` at <case>/setup.bin; `exe` overrides.
  void publish(const std::string& version, const std::string& content,
               std::optional<Json> exe = std::nullopt) {
    // The installer bytes live at <case>/setup.bin. The default exe url "/setup.bin" is relative
    // and is resolved against the base URL, as the 404 message in the installer-failure test
    // shows.
    server().put(case_ + "/setup.bin", content);
    // By default the description carries the matching sha256 and size. Passing exe lets a test
    // drop the size, point elsewhere or give a wrong checksum.
    if (!exe) {
      exe = Json{{"url", "/setup.bin"},
                 {"sha256", testing::sha256_hex(content)},
                 {"size", content.size()}};
    }
    publish_body(to_json_text(Json{{"version", version}, {"exe", *exe}}));
  }

  // Counts logged requests for this test's installer. The log covers the whole suite, and the case
  // prefix keeps other tests' requests out. /stall/<case>/setup.bin also matches.
  std::size_t installer_gets() {
    std::size_t count = 0;
    for (const auto& line : server().requests()) {
      if (line.find(case_ + "/setup.bin") != std::string::npos) ++count;
    }
    return count;
  }

  UpdateSeams test_seams() {
    UpdateSeams seams;
    seams.system_now = [] { return kWallClock; };
    seams.http.ca_file = server().ca_file();
    return seams;
  }

  // Runs one update through `start_update_thread` (with the real system layer unless `system` is
  // given) and waits for the thread to clear the flag.
  // When it has not ended after `limit`, `unstick` runs and the wait goes on.
  Outcome run(const std::string& base_url, UpdateSeams seams,
              std::shared_ptr<platform::System> system = nullptr,
              std::chrono::seconds limit = std::chrono::seconds(120),
              const std::function<void()>& unstick = {}) {
    // Shared pointers keep the callbacks' targets alive even if the update thread outlives this
    // call, as it can when the wait below times out.
    auto outcome = std::make_shared<Outcome>();
    auto lock = std::make_shared<std::mutex>();
    UpdateContext context;
    context.send_update_status = [outcome, lock](const Json& event) {
      std::lock_guard g(*lock);
      outcome->events.push_back(to_json_text(event));
    };
    context.app_exit = [outcome, lock](int code) {
      std::lock_guard g(*lock);
      outcome->exits.push_back(code);
    };
    context.base_url = base_url;
    context.current_version = "1.0.18";
    context.user_agent = "quillory-chats/1.0.18";
    // start_update_thread uses this flag to refuse a second run. The thread clears it to 0 when it
    // ends, which is what the wait below watches.
    context.running = &running_;
    // A null system selects the real platform layer; FakeSystem is passed only by the
    // concurrent-run test.
    context.system = system ? std::move(system) : platform::make_system();
    // The caller's pause hook is wrapped so every duration is recorded first. Without a hook the
    // wrapper returns at once, so the 900 ms and 1500 ms pauses never really sleep in tests.
    auto user_pause = seams.pause;
    seams.pause = [outcome, lock, user_pause](milliseconds duration) {
      {
        std::lock_guard g(*lock);
        outcome->pauses.push_back(duration);
      }
      if (user_pause) user_pause(duration);
    };
    context.seams = std::move(seams);
    // Returns false when a run is already going, as the concurrent-run test checks.
    EXPECT_TRUE(start_update_thread(std::move(context)));
    // The end of the run is detected by running_ dropping to 0, not by joining a thread, so a
    // stuck run cannot block the test forever.
    const bool ended = wait_until([&] { return running_.load() == 0; }, limit);
    EXPECT_TRUE(ended) << "the run did not end within " << limit.count() << " s";
    // Used by the FIFO test: after the short limit, unstick releases a write blocked on the FIFO,
    // and the wait continues for up to 120 s.
    if (!ended && unstick) {
      unstick();
      EXPECT_TRUE(wait_until([&] { return running_.load() == 0; }, std::chrono::seconds(120)));
    }
    // Taken because, after a timed-out wait, the thread may still be calling the callbacks while
    // the outcome is copied.
    std::lock_guard g(*lock);
    return *outcome;
  }
  Outcome run(const std::string& base_url) { return run(base_url, test_seams()); }

  // Expected events are built with the same to_json_text as the recorded ones, so comparisons are
  // exact text matches.
  static std::string error_event(const std::string& message) {
    return to_json_text(Json{{"message", message}, {"state", "error"}});
  }
  static std::string state_event(const std::string& state, const std::string& version) {
    return to_json_text(Json{{"state", state}, {"version", version}});
  }

  static LocalServer* server_;
  std::string old_home_;
  std::string case_;
  TempDir cache_;
  // Zero means no update run is in progress. It is shared with the update thread through
  // UpdateContext::running.
  std::atomic<std::uint8_t> running_{0};
};

LocalServer* UpdateRun::server_ = nullptr;

// Binds a socket to port 0 on loopback so the kernel assigns a free port, reads that port back,
// then closes the socket. Nothing listens there afterwards, so a connection to it is refused.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(UpdateRun, VersionRequestFailuresSendStartThenError) {
  // A valid description exists at this case's path. The HTTPS case then fails only for the missing
  // CA, and the six-redirect case only for the redirect count.
  publish("2.0.0", "x");
  const std::string http = server().http_base();
  // The query every version request carries, from the fixed wall clock.
  const std::string query = "/dl/version.json?t=1700000000";
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
  // A complete object followed by a second value. The parser rejects the extra text and names its
  // position.
  server().put(case_ + "-trailing/dl/version.json", R"({"version":"2.0.0"} {})");
  // A JSON string of kMaxDescriptionBytes characters plus two quotes, two bytes over the limit
  // named in the expected message.
  server().put(case_ + "-huge/dl/version.json",
               "\"" + std::string(kMaxDescriptionBytes, 'a') + "\"");
  // Fetched through the server's /stall/ path, where this test expects the read to time out.
  server().put(case_ + "-slow/dl/version.json", std::string(4000, ' ') + "{}");
  struct Case {
    std::string base;
    std::string error;  // exact, or a prefix when `prefix_only`
    bool prefix_only = false;
    // An empty also_contains always passes the find check below, since find of an empty string
    // returns 0.
    std::string also_contains = {};
    bool without_ca = false;
  };
  // Two redirects to a missing file report both the final and the original URL. Six redirects
  // fail, while the next test shows that five succeed.
  const std::vector<Case> cases = {
      {http + "/missing",
       "нет связи с сервером (" + http + "/missing" + query + ": status code 404)"},
      {http + "/redirect/2/missing", "нет связи с сервером (" + http + "/missing" + query +
                                         ": status code 404 (redirected from " + http +
                                         "/redirect/2/missing" + query + "))"},
      {http + "/redirect/6/" + case_, "нет связи с сервером (", true, "Too Many Redirects"},
      {refused, "нет связи с сервером (" + refused + query + ": Connection Failed: ", true},
      {server().https_base() + "/" + case_, "нет связи с сервером (", true, "Connection Failed",
       true},
      {base() + "-trailing", "Failed to read JSON: ", true, "at line 1 column"},
      {base() + "-huge", "Failed to read JSON: the body is longer than 1048576 bytes"},
      {http + "/stall/" + case_ + "-slow", "timed out reading response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    UpdateSeams seams = test_seams();
    // A 2-second read timeout keeps the stalled case short.
    seams.http.read_timeout = std::chrono::seconds(2);
    if (c.without_ca) seams.http.ca_file.clear();
    const Outcome outcome = run(c.base, seams);
    ASSERT_EQ(outcome.events.size(), 2u);
    EXPECT_EQ(outcome.events[0], kStart);
    const Json error = Json::parse(outcome.events[1]);
    EXPECT_EQ(error["state"], "error");
    const std::string message = error["message"];
    if (c.prefix_only) {
      EXPECT_TRUE(message.starts_with(c.error)) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
    EXPECT_NE(message.find(c.also_contains), std::string::npos) << message;
    EXPECT_TRUE(outcome.exits.empty());
  }
  // No failure of the version request ever leads to an installer request.
  EXPECT_EQ(installer_gets(), 0u);
}

// Equal versions, a description that is an array, and a pre-release of the current version all end
// with "none". The "exe":5 case shows the exe entry is not examined when the version is not newer.
TEST_F(UpdateRun, NotNewerEndsWithNoneOverHttpHttpsAndFiveRedirects) {
  struct Case {
    std::string base;
    std::string body;
    std::string version;
  };
  publish("1.0.18", "x");
  server().put(case_ + "-arr/dl/version.json", R"([{"version":"9"}])");
  server().put(case_ + "-pre/dl/version.json", R"({"version":"1.0.18-beta","exe":5})");
  const std::vector<Case> cases = {
      {base(), "", "1.0.18"},
      {server().https_base() + "/" + case_, "", "1.0.18"},
      {server().http_base() + "/redirect/5/" + case_, "", "1.0.18"},
      {base() + "-arr", "", ""},
      {base() + "-pre", "", "1.0.18-beta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const Outcome outcome = run(c.base);
    EXPECT_EQ(outcome.events, (std::vector<std::string>{kStart, state_event("none", c.version)}));
  }
  // Counts version requests for this case's own path: direct HTTP, HTTPS and the end of the
  // redirect chain. Each must send cache-control: no-cache so a cache cannot serve a stale
  // description. The redirect path itself can also match, hence at least 3.
  std::size_t version_requests = 0;
  for (const auto& line : server().requests()) {
    if (line.find(case_ + "/dl/version.json?t=1700000000 ") != std::string::npos) {
      ++version_requests;
      EXPECT_TRUE(line.ends_with(" cache-control=no-cache")) << line;
    }
  }
  EXPECT_GE(version_requests, 3u);
}

TEST_F(UpdateRun, InstallerRequestFailureLeavesAnEarlierFile) {
  ::setenv("QLCHATS_UPDATE_DRYRUN", "", 1);
  // The url points at a missing file and no size is given.
  publish("2.0.10", "x", Json{{"url", "/nope.bin"}, {"sha256", testing::sha256_hex("x")}});
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0700);
  std::ofstream(installer_path("2.0.10")) << "earlier part";
  const Outcome outcome = run(base());
  // The 404 message shows the relative url joined to base().
  EXPECT_EQ(outcome.events,
            (std::vector<std::string>{kStart, error_event("не удалось скачать (" + base() +
                                                          "/nope.bin: status code 404)")}));
  EXPECT_EQ(read_file(installer_path("2.0.10")), "earlier part");
  std::size_t installer_requests = 0;
  for (const auto& line : server().requests()) {
    if (line.find(case_ + "/nope.bin") != std::string::npos) {
      ++installer_requests;
      // The server logs None when a request has no cache-control header, so the installer request
      // adds none of its own.
      EXPECT_TRUE(line.ends_with(" cache-control=None")) << line;  // no header of our own
    }
  }
  // Exactly one attempt: a 404 is not retried.
  EXPECT_EQ(installer_requests, 1u);
}

TEST_F(UpdateRun, WriteErrorReportsTheSystemTextAlone) {
  const std::string content = testing::pseudo_random_bytes(200'000, 8);
  publish("2.0.11", content);
  // Files of this process may not grow past 10,000 bytes while the run writes.
  rlimit old_limit{};
  // The file-size limit applies to the whole process, so it is set just around the run and
  // restored at once.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
  // process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 10'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Outcome outcome = run(base());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(outcome.events.back(), error_event("File too large (os error 27)"));
  // The part written up to the limit is left on disk, at exactly 10,000 bytes.
  EXPECT_EQ(fs::file_size(installer_path("2.0.11")), 10'000u);
}

TEST_F(UpdateRun, DryRunVerifiesThenTheNextRunUsesTheCachedFile) {
  ::setenv("QLCHATS_UPDATE_DRYRUN", "", 1);
  const std::string content = testing::pseudo_random_bytes(300'000, 1);
  publish("2.0.1", content);
  const fs::path path = installer_path("2.0.1");
  const std::string dryrun =
      to_json_text(Json{{"file", path.string()}, {"state", "dryrun"}, {"version", "2.0.1"}});
  // The download runs over HTTPS, with the CA from test_seams.
  const std::string https_base = server().https_base() + "/" + case_;

  const Outcome first = run(https_base);
  // At least the start event, one progress event, "verifying" and "dryrun".
  ASSERT_GE(first.events.size(), 4u);
  EXPECT_EQ(first.events.front(), kStart);
  std::int64_t last_pct = -1;
  // The progress events lie between the start event and the last two. Each carries the size and
  // version, and pct rises strictly up to 100.
  for (std::size_t i = 1; i + 2 < first.events.size(); ++i) {
    const Json progress = Json::parse(first.events[i]);
    EXPECT_EQ(progress["state"], "downloading");
    EXPECT_EQ(progress["size"], 300'000u);
    EXPECT_EQ(progress["version"], "2.0.1");
    EXPECT_GT(progress["pct"].get<std::int64_t>(), last_pct);
    last_pct = progress["pct"];
  }
  EXPECT_EQ(last_pct, 100);
  EXPECT_EQ(first.events[first.events.size() - 2], state_event("verifying", "2.0.1"));
  EXPECT_EQ(first.events.back(), dryrun);
  EXPECT_EQ(read_file(path), content);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The stored installer is owner-only, with read, write and execute bits for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(installer_gets(), 1u);
  EXPECT_TRUE(first.exits.empty());

  // A cached file of the right content is reused: no new request, and no progress or "verifying"
  // event, only start and "dryrun".
  const Outcome cached = run(https_base);
  EXPECT_EQ(cached.events, (std::vector<std::string>{kStart, dryrun}));
  EXPECT_EQ(installer_gets(), 1u);

  // A partial file left behind is replaced by a new download.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content.substr(0, 1000);
  const Outcome replaced = run(https_base);
  EXPECT_EQ(replaced.events.back(), dryrun);
  EXPECT_EQ(installer_gets(), 2u);
  EXPECT_EQ(read_file(path), content);
}

TEST_F(UpdateRun, DamagedDownloadIsDeleted) {
  ::setenv("QLCHATS_UPDATE_DRYRUN", "1", 1);
  const std::string content = testing::pseudo_random_bytes(5000, 2);
  // The checksum is of content plus "x", so it can never match the downloaded bytes.
  publish("2.0.2", content,
          Json{{"url", "/setup.bin"}, {"sha256", testing::sha256_hex(content + "x")}});
  const Outcome outcome = run(base());
  ASSERT_GE(outcome.events.size(), 3u);
  EXPECT_EQ(outcome.events[outcome.events.size() - 2], state_event("verifying", "2.0.2"));
  EXPECT_EQ(
      outcome.events.back(),
      error_event("скачанный файл повреждён (контрольная сумма не совпала), попробуйте ещё раз"));
  // A file whose checksum fails is removed, not kept for reuse.
  EXPECT_FALSE(fs::exists(installer_path("2.0.2")));
}

TEST_F(UpdateRun, UpperCaseChecksumMatches) {
  ::setenv("QLCHATS_UPDATE_DRYRUN", "1", 1);
  const std::string content = "installer";
  std::string sha = testing::sha256_hex(content);
  // The checksum is turned to upper case; the run still reaches "dryrun", so hex case does not
  // matter.
  for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish("2.0.3", content, Json{{"url", "/setup.bin"}, {"sha256", sha}});
  EXPECT_EQ(Json::parse(run(base()).events.back())["state"], "dryrun");
}

TEST_F(UpdateRun, StalledBodyFailsAfterTheReadTimeoutAndKeepsThePart) {
  const std::string content = testing::pseudo_random_bytes(200'000, 4);
  server().put(case_ + "/setup.bin", content);
  // The installer is fetched through /stall/ with no size given. The expected file shows the
  // server sends only the first 100,000 of the 200,000 bytes before stalling.
  publish_body(to_json_text(Json{{"version", "2.0.4"},
                                 {"exe",
                                  {{"url", server().http_base() + "/stall/" + case_ + "/setup.bin"},
                                   {"sha256", testing::sha256_hex(content)}}}}));
  UpdateSeams seams = test_seams();
  seams.http.read_timeout = std::chrono::seconds(2);
  const Outcome outcome = run(base(), seams);
  EXPECT_EQ(outcome.events.back(),
            error_event("обрыв при скачивании (timed out reading response)"));
  // After the 2-second read timeout the part received stays on disk.
  EXPECT_EQ(read_file(installer_path("2.0.4")), content.substr(0, 100'000));
}

TEST_F(UpdateRun, NoSizeAndNoContentLengthSendsNoProgress) {
  ::setenv("QLCHATS_UPDATE_DRYRUN", "", 1);
  const std::string content = testing::pseudo_random_bytes(150'000, 5);
  server().put(case_ + "/setup.bin", content);
  // The size -1 and the /nolength/ path leave no size at all. No "downloading" event is sent, and
  // the run goes straight to "verifying".
  publish_body(
      to_json_text(Json{{"version", "2.0.5"},
                        {"exe",
                         {{"url", server().http_base() + "/nolength/" + case_ + "/setup.bin"},
                          {"sha256", testing::sha256_hex(content)},
                          {"size", -1}}}}));
  const Outcome outcome = run(base());
  EXPECT_EQ(outcome.events,
            (std::vector<std::string>{kStart, state_event("verifying", "2.0.5"),
                                      to_json_text(Json{{"file", installer_path("2.0.5").string()},
                                                        {"state", "dryrun"},
                                                        {"version", "2.0.5"}})}));
}

TEST_F(UpdateRun, FastDownloadSendsOneEventWithTheSpeedFloor) {
  ::setenv("QLCHATS_UPDATE_DRYRUN", "", 1);
  const std::string content = testing::pseudo_random_bytes(100'000, 6);
  // 100,000 bytes over 10 ms would be 10,000,000 bytes per second. The expected speed of 2,000,000
  // shows the reported speed is not taken straight from those two readings.
  const std::string expected =
      R"({"got":100000,"pct":100,"size":100000,"speed":2000000,"state":"downloading","version":"2.0.6"})";
  // The size comes from the description, then from Content-Length alone.
  for (const bool size_given : {true, false}) {
    SCOPED_TRACE(size_given);
    // The folder is removed so the second pass downloads again instead of reusing the first file.
    fs::remove_all(folder());
    Json exe{{"url", "/setup.bin"}, {"sha256", testing::sha256_hex(content)}};
    if (size_given) exe["size"] = 100'000;
    publish("2.0.6", content, exe);
    UpdateSeams seams = test_seams();
    // The download begins at t0 (two readings); every later reading is 10 ms on.
    auto readings = std::make_shared<int>(0);
    const std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
    // The first two steady-clock readings return t0 and every later one returns t0 + 10 ms, so the
    // whole body appears to arrive within 10 ms.
    seams.steady_now = [readings, t0] { return (*readings)++ < 2 ? t0 : t0 + milliseconds(10); };
    const Outcome outcome = run(base(), seams);
    // Exactly four events: start, a single progress event, "verifying" and "installing" or
    // "dryrun".
    ASSERT_EQ(outcome.events.size(), 4u);
    EXPECT_EQ(outcome.events[1], expected);
    EXPECT_EQ(outcome.events[2], state_event("verifying", "2.0.6"));
  }
}

TEST_F(UpdateRun, StartsTheVerifiedInstallerWithItsArgumentsThenExits) {
  const fs::path out = cache_.path() / "installer-argv";
  // A script's own name is the descriptor its interpreter reads it through (/dev/fd/N).
  const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out.string() +
                             ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'\n";
  // Without the dry-run variable the run goes on to start the installer.
  publish("2.0.7", script);
  const Outcome outcome = run(base());
  ASSERT_GE(outcome.events.size(), 2u);
  EXPECT_EQ(outcome.events[outcome.events.size() - 2], state_event("verifying", "2.0.7"));
  EXPECT_EQ(outcome.events.back(), state_event("installing", "2.0.7"));
  // A pause of 900 ms comes before the start and one of 1500 ms after it, then the app is asked to
  // exit with code 0.
  EXPECT_EQ(outcome.pauses, (std::vector<milliseconds>{milliseconds(900), milliseconds(1500)}));
  EXPECT_EQ(outcome.exits, std::vector<int>{0});
  // The installer runs on its own, so its output file may appear only after the run has ended.
  ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
  const std::string printed = read_file(out);
  EXPECT_TRUE(printed.starts_with("/dev/fd/")) << printed;
  EXPECT_TRUE(printed.ends_with("\n/P\n/R\n/UPDATE\n")) << printed;
  EXPECT_EQ(read_file(installer_path("2.0.7")), script);
}

// The content cannot be executed. The start fails, only the first pause happens, no exit is
// requested, and the file stays.
TEST_F(UpdateRun, InstallerThatCannotStartReportsAndStays) {
  const std::string content = "MZ this is not a program for this system";
  publish("2.0.8", content);
  const Outcome outcome = run(base());
  ASSERT_GE(outcome.events.size(), 2u);
  EXPECT_EQ(outcome.events[outcome.events.size() - 2], state_event("installing", "2.0.8"));
  EXPECT_EQ(outcome.events.back(),
            error_event("не удалось запустить установщик (Exec format error (os error 8))"));
  EXPECT_TRUE(outcome.exits.empty());
  EXPECT_EQ(outcome.pauses, std::vector<milliseconds>{milliseconds(900)});
  EXPECT_EQ(read_file(installer_path("2.0.8")), content);
}

TEST_F(UpdateRun, VersionThatCouldLeaveTheFolderFailsBeforeAnyFile) {
  // A path with .., a space, a trailing newline, a 65-character version and non-ASCII bytes are
  // all rejected.
  const std::vector<std::string> versions = {"2.0.0/../../../../tmp/x", "2.0 1", "2.0.0\n",
                                             "2." + std::string(63, '0'), "2.\xD0\xB9"};
  for (const auto& version : versions) {
    SCOPED_TRACE(version);
    publish(version, "x");
    const Outcome outcome = run(base());
    EXPECT_EQ(outcome.events, (std::vector<std::string>{
                                  kStart, error_event("в описании недопустимый номер версии")}));
    // Rejection happens before any folder is created in the cache.
    EXPECT_FALSE(fs::exists(cache_.path() / "quillory-chats"));
  }
  EXPECT_EQ(installer_gets(), 0u);
}

TEST_F(UpdateRun, UnsafeFolderOrLinkedFileIsNotWritten) {
  ::setenv("QLCHATS_UPDATE_DRYRUN", "", 1);
  publish("2.0.9", "content");
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0777);
  const Outcome open_folder = run(base());
  EXPECT_EQ(open_folder.events,
            (std::vector<std::string>{
                kStart, error_event("не удалось сохранить файл (private folder " +
                                    folder().string() + " is writable by other users)")}));
  EXPECT_EQ(installer_gets(), 0u);

  ::chmod(folder().c_str(), 0700);
  const fs::path target = cache_.path() / "target";
  std::ofstream(target) << "keep";
  // A symlink at the installer path is not followed: opening it fails and the file it points to
  // keeps its content.
  fs::create_symlink(target, installer_path("2.0.9"));
  const Outcome linked = run(base());
  EXPECT_EQ(
      linked.events.back(),
      error_event("не удалось сохранить файл (Too many levels of symbolic links (os error 40))"));
  EXPECT_EQ(read_file(target), "keep");
}

TEST_F(UpdateRun, SecondUpdateDuringARunStartsNothing) {
  const std::string content = "installer bytes";
  publish("2.1.0", content);
  auto system = std::make_shared<platform::fake::FakeSystem>();
  // FakeSystem records installer starts instead of executing them, and its private folder replaces
  // the real updates folder.
  system->set_private_folder(cache_.path() / "fake-folder");

  std::mutex gate_lock;
  std::condition_variable gate_cv;
  bool gate_open = false;
  bool paused = false;
  UpdateSeams seams = test_seams();
  // The first run blocks inside its first pause until the gate opens, which keeps running_ at 1
  // while the second start is attempted. The locals captured by reference outlive the thread,
  // since it is joined below.
  seams.pause = [&](milliseconds) {
    std::unique_lock g(gate_lock);
    paused = true;
    gate_cv.notify_all();
    gate_cv.wait(g, [&] { return gate_open; });
  };

  // run() blocks until the update ends, so it needs its own thread while this one tests the
  // refusal.
  std::thread first([&] { run(base(), seams, system); });
  {
    std::unique_lock g(gate_lock);
    ASSERT_TRUE(gate_cv.wait_for(g, std::chrono::seconds(60), [&] { return paused; }));
  }
  EXPECT_EQ(running_.load(), 1);
  UpdateContext second;
  second.running = &running_;
  second.send_update_status = [](const Json&) { ADD_FAILURE() << "a second run started"; };
  // The second context is nearly empty. It must be refused without a single status event being
  // sent.
  EXPECT_FALSE(start_update_thread(std::move(second)));
  {
    std::lock_guard g(gate_lock);
    gate_open = true;
  }
  gate_cv.notify_all();
  first.join();
  EXPECT_EQ(running_.load(), 0);

  // gate_open is still true, so this run's pauses return at once.
  const Outcome next = run(base(), seams, system);  // finds the file from the first run
  EXPECT_EQ(next.events, (std::vector<std::string>{kStart, state_event("installing", "2.1.0")}));
  const auto starts = system->starts();
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& start : starts) {
    // Both starts use the same file in the fake folder, with the published content and the /P /R
    // /UPDATE arguments.
    EXPECT_EQ(start.program, cache_.path() / "fake-folder" / "Quillory-Chats-Setup-2.1.0.exe");
    EXPECT_EQ(start.content, content);
    EXPECT_EQ(start.args, (std::vector<std::string>{"/P", "/R", "/UPDATE"}));
  }
}

// Another user who could write the cache folder after the checks swaps the private folder for a
// link to their own folder during the pause before the start: the verified installer still runs.
TEST_F(UpdateRun, FolderSwappedForALinkBeforeTheStartStillRunsTheVerifiedInstaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  // A uid no account uses stands in for the other user, who owns the folder created below.
  const uid_t other = testing::unused_uid();
  ASSERT_NE(other, 0u);
  const fs::path out = cache_.path() / "out";
  fs::create_directories(out);
  publish("2.2.0", "#!/bin/sh\necho verified > '" + out.string() + "/ran'\n");

  // The other user's folder holds their own program under the installer's name.
  TempDir theirs;
  ::chmod(theirs.path().c_str(), 0755);
  ASSERT_EQ(::chown(theirs.path().c_str(), other, other), 0);
  const std::string their_program =
      theirs.path().string() + "/updates/Quillory-Chats-Setup-2.2.0.exe";
  const std::string prepare = "mkdir '" + theirs.path().string() + "/updates' && " +
                              "printf '#!/bin/sh\\ntouch " + out.string() + "/ran-other\\n' > '" +
                              their_program + "' && chmod 755 '" + their_program + "'";
  ASSERT_EQ(testing::run_as_user(other, prepare), 0);

  // Mode 0755 lets the cache folder pass the ownership checks at the start of the run.
  const std::string cache = cache_.path().string();
  ::chmod(cache.c_str(), 0755);
  int swapped = -1;
  UpdateSeams seams = test_seams();
  // At the 900 ms pause just before the start, the cache is opened to everyone and the other user
  // replaces the app's folder with a link to their own folder.
  seams.pause = [&](milliseconds duration) {
    if (duration != milliseconds(900)) return;
    ::chmod(cache.c_str(), 0777);
    swapped = testing::run_as_user(other, "mv '" + cache + "/quillory-chats' '" + cache +
                                              "/moved' && ln -s '" + theirs.path().string() +
                                              "' '" + cache + "/quillory-chats'");
  };
  const Outcome outcome = run(base(), seams);
  ::chmod(cache.c_str(), 0700);
  EXPECT_EQ(swapped, 0);
  EXPECT_EQ(outcome.events.back(), state_event("installing", "2.2.0"));
  EXPECT_EQ(outcome.exits, std::vector<int>{0});
  EXPECT_TRUE(wait_until([&] { return fs::exists(out / "ran"); }, std::chrono::seconds(10)));
  // Gives the other program a moment in which it would have left its file, had it been started.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(fs::exists(out / "ran-other")) << "the other user's program ran";
}

TEST_F(UpdateRun, CacheFolderOthersCanWriteIsRefused) {
  ::setenv("QLCHATS_UPDATE_DRYRUN", "", 1);
  publish("2.2.1", "content");
  const fs::path shared = cache_.path() / "shared";
  fs::create_directories(shared / "cache");
  ::chmod(shared.c_str(), 0777);
  ::setenv("XDG_CACHE_HOME", (shared / "cache").c_str(), 1);
  const Outcome outcome = run(base());
  const std::string error =
      "не удалось сохранить файл (cache folder " + shared.string() + " is writable by other users)";
  EXPECT_EQ(outcome.events, (std::vector<std::string>{kStart, error_event(error)}));
  EXPECT_FALSE(fs::exists(shared / "cache" / "quillory-chats"));
  EXPECT_EQ(installer_gets(), 0u);
}

TEST_F(UpdateRun, FifoAtTheInstallerPathFailsAtOnceAndTheNextRunWorks) {
  ::setenv("QLCHATS_UPDATE_DRYRUN", "", 1);
  publish("2.2.2", "content");
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0700);
  const fs::path fifo = installer_path("2.2.2");
  // A FIFO sits where the installer file goes. Opening it for writing could wait for a reader, so
  // the run must refuse it by type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UpdateSeams seams = test_seams();
  seams.http.read_timeout = std::chrono::seconds(2);
  const auto began = std::chrono::steady_clock::now();
  // A limit of 4 s, with unstick opening the read end, means a blocked writer cannot hang the
  // test.
  const Outcome outcome = run(base(), seams, nullptr, std::chrono::seconds(4), [&] {
    // Lets a writer that waits for a reader go on, so the test itself never hangs.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::this_thread::sleep_for(milliseconds(500));
    ::close(reader);
  });
  // The refusal has to come well before the 2-second read timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  const std::string error =
      "не удалось сохранить файл (" + fifo.string() + " is not a regular file)";
  EXPECT_EQ(outcome.events, (std::vector<std::string>{kStart, error_event(error)}));
  EXPECT_EQ(running_.load(), 0);

  fs::remove(fifo);
  // Once the FIFO is gone, the same version downloads and verifies normally.
  EXPECT_EQ(Json::parse(run(base()).events.back())["state"], "dryrun");
}

TEST_F(UpdateRun, BothRequestsCarryTheProgramsUserAgent) {
  ::setenv("QLCHATS_UPDATE_DRYRUN", "", 1);
  publish("2.2.3", "content");
  EXPECT_EQ(Json::parse(run(base()).events.back())["state"], "dryrun");
  std::size_t seen = 0;
  for (const auto& line : server().requests()) {
    // Only this case's requests count: one for the description and one for the installer. Each
    // must carry the program's user agent.
    if (line.find(case_ + "/") == std::string::npos) continue;
    ++seen;
    EXPECT_NE(line.find(" user-agent=quillory-chats/1.0.18 "), std::string::npos) << line;
  }
  EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace ql::update
