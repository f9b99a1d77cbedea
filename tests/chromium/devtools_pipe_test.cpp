// The DevTools pipe against the real browser (headless, so no display is needed).
#include "platform/shell/chromium/devtools_pipe_chromium.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shell/chromium/browser_launch_chromium.h"

namespace ql::platform::chromium {
namespace {

using namespace std::chrono_literals;

// The first answer of a fresh browser waits for its start-up, which the program allows as long
// (a loaded machine takes over ten seconds for a cold start).
constexpr std::chrono::milliseconds kBrowserStart = 20s;

// Reads the state letter that follows the pid and the parenthesised command in /proc/<pid>/stat. A
// missing file, meaning the process was reaped or never existed, counts as gone.
bool process_alive(pid_t pid) {
  // A zombie counts as gone: it no longer runs.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char state = 0;
  const int got = std::fscanf(f, "%*d %*s %c", &state);
  std::fclose(f);
  // The process counts as alive only when the letter was actually read and it isn't 'Z'.
  return got == 1 && state != 'Z';
}

// Polls `done` every 10 ms until it holds or `limit` passes, so a 5000 ms limit makes about 500
// polls. It then asks one last time, so a condition that turns true right at the deadline still
// counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Each test gets its own profile directory and a launch description built from it. When
// find_browser finds nothing, SetUp skips the test before anything is created.
class DevtoolsPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto browser = find_browser();
    if (!browser) GTEST_SKIP() << "no browser installed";
    // The pid and a per-process counter keep profiles of concurrent runs and of successive tests
    // apart; for example, pid 4242's first test uses ql-pipe-test-4242-0.
    profile_ = std::filesystem::temp_directory_path() /
               ("ql-pipe-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(profile_);
    BrowserOptions options;
    options.user_data_dir = profile_.string();
    options.first_url = "data:text/html,<title>first</title>";
    // browser_args adds --no-sandbox only when this is set, as BrowserArgsTest checks.
    options.running_as_root = ::geteuid() == 0;
    launch_ = {*browser, browser_args(options)};
    // --headless is put in front of the built arguments, so no display is needed and the --app URL
    // stays the last argument.
    launch_.args.insert(launch_.args.begin(), "--headless");
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload doesn't throw, so a profile that can't be removed doesn't fail the
    // teardown.
    std::filesystem::remove_all(profile_, ignored);
  }

  // State shared between the pipe's callbacks and the test thread. `seen` is guarded by `lock`,
  // and `changed` is notified on each message. `closed` counts close callbacks and is atomic, so
  // it can be read without the lock.
  struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<common::Json> seen;
    std::atomic<int> closed{0};
  };

  // Both callbacks capture `events` by reference, so it must outlive the pipe. Each test declares
  // its Events before the pipe, so the pipe is destroyed first.
  std::unique_ptr<DevtoolsPipe> start(Events& events) {
    auto pipe = DevtoolsPipe::launch(
        launch_,
        [&events](const common::Json& m) {
          std::lock_guard g(events.lock);
          events.seen.push_back(m);
          events.changed.notify_all();
        },
        [&events] { events.closed++; });
    // A failed launch records a non-fatal failure with its error text and returns null, which the
    // caller's ASSERT_TRUE(pipe) then stops on.
    EXPECT_TRUE(pipe.has_value()) << pipe.error();
    return pipe ? std::move(*pipe) : nullptr;
  }

  std::filesystem::path profile_;
  BrowserLaunch launch_;
  static inline int counter_ = 0;
};

TEST_F(DevtoolsPipeTest, CommandsGetTheirRepliesEventsArriveAndErrorsAreValues) {
  Events events;
  auto pipe = start(events);
  ASSERT_TRUE(pipe);
  // Only this first call is given kBrowserStart; the later calls rely on call's defaults.
  auto version = pipe->call("Browser.getVersion", common::Json::object(), {}, kBrowserStart);
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_TRUE((*version)["product"].get<std::string>().starts_with("HeadlessChrome/") ||
              (*version)["product"].get<std::string>().starts_with("Chrome/"));

  // Many commands from several threads at once: every one gets its own reply.
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  // Four threads of 25 calls each must make 100 answers. A reply that is lost, or handed to the
  // wrong caller, lowers the count.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = pipe->call("Target.getTargets");
        if (r && r->contains("targetInfos")) answered++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 100);

  // A protocol error from the browser comes back as an error value carrying the browser's message.
  auto unknown = pipe->call("Nope.notAMethod");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().find("wasn't found"), std::string::npos) << unknown.error();

  // Events of the browser, then of a target's flattened session.
  ASSERT_TRUE(pipe->call("Target.setDiscoverTargets", {{"discover", true}}).has_value());
  // With the lock held, wait_for rechecks the whole of `seen` on each notification, so events that
  // came before the wait began still count.
  std::unique_lock g(events.lock);
  ASSERT_TRUE(events.changed.wait_for(g, 10s, [&] {
    for (const auto& m : events.seen) {
      if (m.value("method", "") == "Target.targetCreated" &&
          m["params"]["targetInfo"]["type"] == "page")
        return true;
    }
    return false;
  }));
  // A browser that is still running must not have been reported closed.
  EXPECT_EQ(events.closed.load(), 0);
}

TEST_F(DevtoolsPipeTest, ABrowserThatDiesFailsPendingCommandsAndReportsTheClose) {
  Events events;
  auto pipe = start(events);
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(
      pipe->call("Browser.getVersion", common::Json::object(), {}, kBrowserStart).has_value());
  ::kill(pipe->pid(), SIGKILL);
  // The close callback must run exactly once after the kill, and later calls must fail with the
  // fixed text "the browser is gone".
  ASSERT_TRUE(wait_until([&] { return events.closed.load() == 1; }, 5000ms));
  auto after = pipe->call("Browser.getVersion", common::Json::object(), {}, 2000ms);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "the browser is gone");
}

TEST_F(DevtoolsPipeTest, TheBrowserEndsWhenTheProgramDiesWithoutCleaningUp) {
  // A child process starts the browser and ends abruptly; the browser must notice its closed
  // pipe and exit by itself.
  int report[2];
  // This pipe carries the browser's pid from the child to the parent.
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    auto pipe = DevtoolsPipe::launch(launch_, {}, {});
    // Exit status 2 marks a failed launch or a failed first call, which the parent's check for
    // status 0 catches.
    if (!pipe || !(*pipe)->call("Browser.getVersion", common::Json::object(), {}, kBrowserStart))
      ::_exit(2);
    const pid_t browser = (*pipe)->pid();
    (void)!::write(report[1], &browser, sizeof browser);
    ::_exit(0);  // no destructor runs: the descriptors close with the process
  }
  ::close(report[1]);
  pid_t browser = 0;
  // The parent has already closed its write end, so a child that dies early makes read return 0
  // and the assertion fails instead of blocking.
  ASSERT_EQ(::read(report[0], &browser, sizeof browser), static_cast<ssize_t>(sizeof browser));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The browser was re-parented away from us, so it is someone else's to reap; it must stop.
  EXPECT_TRUE(wait_until([&] { return !process_alive(browser); }, 5000ms));
}

TEST_F(DevtoolsPipeTest, ClosingThePipeEndsTheBrowser) {
  Events events;
  auto pipe = start(events);
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(
      pipe->call("Browser.getVersion", common::Json::object(), {}, kBrowserStart).has_value());
  // The pid is taken before reset, because the pipe is gone afterwards.
  const pid_t pid = pipe->pid();
  pipe.reset();
  // This is checked at once, without waiting, so reset must have ended the browser before it
  // returns.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(events.closed.load(), 0) << "our own shutdown is no unexpected close";
}

TEST(BrowserArgsTest, SandboxOnlyOffForRootAndTheWindowArgumentsAreTakenAsGiven) {
  BrowserOptions options;
  options.user_data_dir = "/p";
  options.first_url = "data:text/html,x";
  // The two extra arguments are separated by two spaces; each must still come out exactly once.
  options.extra_args = "--disable-features=A,B  --disable-renderer-backgrounding";
  auto args = browser_args(options);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--no-sandbox"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--remote-debugging-pipe"), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--user-data-dir=/p"), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--disable-features=A,B"), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--disable-renderer-backgrounding"), 1);
  EXPECT_EQ(args.back(), "--app=data:text/html,x");
  // DevTools is reached only through the pipe, never through a debugging port.
  for (const auto& a : args) EXPECT_FALSE(a.starts_with("--remote-debugging-port")) << a;
  options.running_as_root = true;
  args = browser_args(options);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--no-sandbox"), 1);
}

// The root case puts --no-sandbox between the profile and --app, and --app stays last.
TEST(BrowserArgsTest, AnotherAppWindowIsAskedOfTheBrowserOnTheSameProfile) {
  EXPECT_EQ(app_window_args("/p", "data:text/html,x", false),
            (std::vector<std::string>{"--user-data-dir=/p", "--app=data:text/html,x"}));
  EXPECT_EQ(
      app_window_args("/p", "data:text/html,x", true),
      (std::vector<std::string>{"--user-data-dir=/p", "--no-sandbox", "--app=data:text/html,x"}));
}

}  // namespace
}  // namespace ql::platform::chromium
