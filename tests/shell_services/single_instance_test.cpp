#include "platform/shell/gio/single_instance_unix.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "shell_services/glib_test_util.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ql::platform::gio {
namespace {

using ql::testing::ChildProcess;
using ql::testing::PipedOutput;
using ql::testing::pump_until;
using ql::testing::ScopedEnv;
using ql::testing::TempDir;

constexpr char kAppId[] = "com.quillory.chats";

struct Received {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() : runtime_env_("XDG_RUNTIME_DIR", runtime_.path().c_str()) {
    chmod(runtime_.path().c_str(), 0700);
  }

  SingleInstanceSettings settings(std::vector<std::string> args, std::string cwd) {
    return {kAppId, std::move(args), std::move(cwd),
            [this](std::vector<std::string> a, std::string c) {
              received_.push_back({std::move(a), std::move(c)});
            }};
  }

  // Claims on another thread (a second start blocks until the primary answers) while this
  // thread runs the primary's main loop.
  std::expected<ClaimResult, std::string> claim_from_other_thread(SingleInstanceSettings s) {
    std::optional<std::expected<ClaimResult, std::string>> result;
    std::atomic<bool> done{false};
    std::thread other([&] {
      result.emplace(SingleInstance::claim(std::move(s)));
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    other.join();
    return std::move(*result);
  }

  TempDir runtime_;
  ScopedEnv runtime_env_;
  std::vector<Received> received_;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverArgsAndCwd) {
  auto primary = SingleInstance::claim(settings({"ql", "first"}, "/first"));
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_EQ(primary->role, InstanceRole::kPrimary);
  EXPECT_EQ(primary->primary->socket_path(), runtime_ / "com.quillory.chats.sock");

  const std::vector<std::string> args{"/usr/bin/ql", "--hidden", "", "два слова", "a\nb"};
  auto second = claim_from_other_thread(settings(args, "/home/u/Рабочий стол"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::kHandedOver);
  EXPECT_EQ(second->primary, nullptr);

  ASSERT_TRUE(pump_until([&] { return received_.size() == 1; }));
  EXPECT_EQ(received_[0].args, args);
  EXPECT_EQ(received_[0].cwd, "/home/u/Рабочий стол");

  // The primary keeps serving: a third start is handed over as well.
  auto third = claim_from_other_thread(settings({}, ""));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->role, InstanceRole::kHandedOver);
  ASSERT_TRUE(pump_until([&] { return received_.size() == 2; }));
  EXPECT_TRUE(received_[1].args.empty());
}

TEST_F(SingleInstanceTest, StaleSocketFileDoesNotBlockStart) {
  // What a crashed run leaves: a bound socket file that nobody listens on any more.
  const std::string path = runtime_ / "com.quillory.chats.sock";
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  auto primary = SingleInstance::claim(settings({"ql"}, "/"));
  ASSERT_TRUE(primary) << primary.error();
  EXPECT_EQ(primary->role, InstanceRole::kPrimary);

  auto second = claim_from_other_thread(settings({"ql", "again"}, "/"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::kHandedOver);
  ASSERT_TRUE(pump_until([&] { return received_.size() == 1; }));
}

TEST_F(SingleInstanceTest, EndedPrimaryLeavesTheRoleFree) {
  {
    auto primary = SingleInstance::claim(settings({"ql"}, "/"));
    ASSERT_TRUE(primary) << primary.error();
    ASSERT_EQ(primary->role, InstanceRole::kPrimary);
  }
  auto next = SingleInstance::claim(settings({"ql"}, "/"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->role, InstanceRole::kPrimary);
}

TEST_F(SingleInstanceTest, BadPeersAreDroppedAndTheNextStartStillWorks) {
  auto primary = SingleInstance::claim(settings({"ql"}, "/"));
  ASSERT_TRUE(primary) << primary.error();
  const std::string path = primary->primary->socket_path();

  auto connect_and_send = [&](const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!bytes.empty()) {
      EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    return fd;
  };
  auto header = [](std::uint32_t size) {
    std::string h = "QLSI";
    h.append(reinterpret_cast<const char*>(&size), 4);
    return h;
  };
  std::string claims_many_args = header(8);
  claims_many_args.append("\0\0\0\0\xff\xff\xff\x7f", 8);  // empty cwd, argc 2^31-1, no args
  const std::string bad_messages[] = {
      "hello, primary",                        // not our message at all
      header(0xFFFFFFF0u),                     // announces an absurd size
      claims_many_args,                        // argument count larger than what follows
      header(4) + std::string("\0\0\0\0", 4),  // cwd but no argument count
      header(64 * 1024 - 8 + 1),               // one byte more than a message may hold
  };
  std::vector<int> fds;
  fds.push_back(connect_and_send(""));  // a silent peer must not hold up the others
  for (const std::string& bytes : bad_messages) fds.push_back(connect_and_send(bytes));
  ql::testing::pump_for(std::chrono::milliseconds(200));

  auto good = claim_from_other_thread(settings({"ql", "good"}, "/good"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->role, InstanceRole::kHandedOver);
  ASSERT_TRUE(pump_until([&] { return received_.size() == 1; }));
  EXPECT_EQ(received_[0].args, (std::vector<std::string>{"ql", "good"}));
  // Each bad peer is closed without an acknowledgement; the silent one is still waited for.
  auto closed_without_ack = [](int fd) {
    char byte = 0;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };
  for (std::size_t i = 1; i < fds.size(); ++i) {
    EXPECT_TRUE(pump_until([&] { return closed_without_ack(fds[i]); })) << i;
  }
  char byte = 0;
  EXPECT_EQ(recv(fds[0], &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  for (int fd : fds) close(fd);
  EXPECT_EQ(received_.size(), 1u);
}

TEST_F(SingleInstanceTest, ACommandLineTooLongForAMessageIsCutNotRefused) {
  auto primary = SingleInstance::claim(settings({"ql"}, "/"));
  ASSERT_TRUE(primary) << primary.error();
  std::vector<std::string> args{"/usr/bin/ql", "--hidden"};
  for (int i = 0; i < 50; ++i) args.push_back(std::string(4000, static_cast<char>('a' + i % 26)));
  const std::string cwd(3000, 'd');
  auto second = claim_from_other_thread(settings(args, cwd));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->role, InstanceRole::kHandedOver);
  ASSERT_TRUE(pump_until([&] { return received_.size() == 1; }));
  const std::vector<std::string>& got = received_[0].args;
  EXPECT_EQ(received_[0].cwd, cwd);
  ASSERT_GT(got.size(), 2u);
  ASSERT_LT(got.size(), args.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), args.begin()));  // whole arguments, in order
  std::size_t bytes = cwd.size();
  for (const std::string& a : got) bytes += a.size() + 4;
  EXPECT_LE(bytes, 64u * 1024);
}

TEST_F(SingleInstanceTest, DescriptorsAreCloseOnExec) {
  auto primary = SingleInstance::claim(settings({"ql"}, "/"));
  ASSERT_TRUE(primary) << primary.error();
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (ec) continue;
    if (target.rfind("socket:", 0) != 0 && target != runtime_ / "com.quillory.chats.lock") continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
    ++checked;
  }
  EXPECT_GE(checked, 2);  // the lock and the listening socket
}

// The folder: $XDG_RUNTIME_DIR only when it is ours and private, else a private one of our own
// under a random name that is kept in the user's state folder.
TEST(SingleInstanceDir, FallsBackToAPrivateFolderOfOurOwn) {
  TempDir base, state;
  ScopedEnv tmp("TMPDIR", base.path().c_str());
  ScopedEnv state_home("XDG_STATE_HOME", (state / "made/on/demand").c_str());
  const std::string plain = base / ("com.quillory.chats-" + std::to_string(geteuid()));
  struct Case {
    const char* name;
    std::optional<mode_t> runtime_mode;  // nothing: XDG_RUNTIME_DIR unset
    bool expect_runtime;
  };
  const Case cases[] = {
      {"private runtime dir", 0700, true},
      {"runtime dir open to others", 0777, false},
      {"runtime dir readable by group", 0750, false},
      {"no runtime dir", std::nullopt, false},
  };
  std::string fallback;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runtime;
    if (c.runtime_mode) chmod(runtime.path().c_str(), *c.runtime_mode);
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_mode ? runtime.path().c_str() : nullptr);
    auto dir = single_instance_dir(kAppId);
    ASSERT_TRUE(dir) << dir.error();
    if (c.expect_runtime) {
      EXPECT_EQ(*dir, runtime.path());
    } else {
      if (fallback.empty()) fallback = *dir;
      EXPECT_EQ(*dir, fallback);  // every start finds the same one
    }
    struct stat st {};
    ASSERT_EQ(lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  // "<plain>-<key>", the key being 32 hex digits from a file only we can read.
  ASSERT_EQ(fallback.rfind(plain + "-", 0), 0u) << fallback;
  const std::string key = fallback.substr(plain.size() + 1);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  const std::string key_file = state / "made/on/demand/com.quillory.chats/instance-key";
  struct stat key_stat {};
  ASSERT_EQ(stat(key_file.c_str(), &key_stat), 0);
  EXPECT_EQ(key_stat.st_mode & 0777, 0600u);

  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  {
    // Another user's state folder means another name: nobody can know ours in advance.
    TempDir other_state;
    ScopedEnv other("XDG_STATE_HOME", other_state.path().c_str());
    auto other_dir = single_instance_dir(kAppId);
    ASSERT_TRUE(other_dir) << other_dir.error();
    EXPECT_NE(*other_dir, fallback);
    rmdir(other_dir->c_str());
  }

  // Our own fallback folder left open is closed again; a link in its place is refused.
  chmod(fallback.c_str(), 0777);
  auto dir = single_instance_dir(kAppId);
  ASSERT_TRUE(dir) << dir.error();
  struct stat st {};
  ASSERT_EQ(stat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  rmdir(fallback.c_str());
  TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), fallback.c_str()), 0);
  EXPECT_FALSE(single_instance_dir(kAppId));
  unlink(fallback.c_str());

  // Without a home folder to keep a key in, the plain name is what is left.
  ScopedEnv no_state("XDG_STATE_HOME", nullptr);
  ScopedEnv no_home("HOME", "not-absolute");
  dir = single_instance_dir(kAppId);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, plain);
}

// Another user can make anything under the plain name in the shared temporary folder; that
// must not keep us from starting.
TEST(SingleInstanceDir, WhatAnotherUserPutsUnderThePlainNameDoesNotMatter) {
  TempDir base, state;
  ScopedEnv tmp("TMPDIR", base.path().c_str());
  ScopedEnv state_home("XDG_STATE_HOME", state.path().c_str());
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  const std::string plain = base / ("com.quillory.chats-" + std::to_string(geteuid()));
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a file", [&] { std::ofstream(plain) << "x"; }},
      {"a link", [&] { ASSERT_EQ(symlink("/", plain.c_str()), 0); }},
      {"a folder of another user",
       [&] {
         if (geteuid() != 0) return;  // only root can make one here
         ASSERT_EQ(mkdir(plain.c_str(), 0777), 0);
         ASSERT_EQ(chown(plain.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(plain);
    c.plant();
    std::vector<Received> received;
    auto primary = SingleInstance::claim({kAppId, {"ql"}, "/", [&](auto args, auto cwd) {
                                            received.push_back({std::move(args), std::move(cwd)});
                                          }});
    ASSERT_TRUE(primary) << primary.error();
    ASSERT_EQ(primary->role, InstanceRole::kPrimary);
    std::optional<std::expected<ClaimResult, std::string>> second;
    std::thread other([&] {
      second.emplace(SingleInstance::claim({kAppId, {"ql", "2"}, "/", {}}));
    });
    EXPECT_TRUE(pump_until([&] { return received.size() == 1; }));
    other.join();
    ASSERT_TRUE(*second) << second->error();
    EXPECT_EQ((*second)->role, InstanceRole::kHandedOver);
  }
}

// Real processes of a small program, as the program itself is started.
using SingleInstanceProcessTest = SingleInstanceTest;

std::vector<std::string> probe(std::vector<std::string> args) {
  args.insert(args.begin(), QL_PROBE_PATH);
  return args;
}

TEST_F(SingleInstanceProcessTest, RacingStartsEndWithExactlyOnePrimary) {
  constexpr int kStarts = 6;
  std::vector<std::unique_ptr<ChildProcess>> processes;
  for (int i = 0; i < kStarts; ++i) {
    processes.push_back(std::make_unique<ChildProcess>(
        probe({"claim", std::to_string(kStarts - 1), "60000"}), PipedOutput{}));
  }
  int primaries = 0, handed_over = 0;
  std::string primary_output;
  for (auto& process : processes) {
    auto [status, out] = process->finish();
    EXPECT_EQ(status, 0) << out;
    if (out.rfind("primary", 0) == 0) {
      ++primaries;
      primary_output = out;
    } else if (out == "handed-over\n") {
      ++handed_over;
    } else {
      ADD_FAILURE() << "unexpected output: " << out;
    }
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(handed_over, kStarts - 1);
  EXPECT_EQ(primary_output, "primary\nreceived " + std::to_string(kStarts - 1) + "\n");
}

// What /proc tells of a process: open descriptors, resident memory and CPU time used.
struct ProcessUse {
  std::size_t fds = 0;
  long rss_kib = 0;
  long cpu_ticks = 0;
};

ProcessUse process_use(pid_t pid) {
  ProcessUse use;
  const std::string proc = "/proc/" + std::to_string(pid);
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
    ++use.fds;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) use.rss_kib = std::stol(line.substr(6));
  }
  std::ifstream stat_file(proc + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) use.cpu_ticks += std::stol(field);  // utime, stime
  }
  return use;
}

int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  return fd;
}

// Stray or hostile peers of our own user (1,000 that say nothing, 100 that send a lot) cost the
// primary a few descriptors and little memory, and a real second start still gets through.
TEST_F(SingleInstanceProcessTest, IdleAndFatPeersCostLittleAndLeaveRoomForASecondStart) {
  constexpr int kIdle = 1000, kFat = 100;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  if (limit.rlim_cur < kIdle + kFat + 100 || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    GTEST_SKIP() << "too few descriptors allowed for the peers";
  }
  ChildProcess primary(probe({"claim", "1", "60000"}), PipedOutput{});
  ASSERT_EQ(primary.read_line(), "primary");
  const std::string path = runtime_ / "com.quillory.chats.sock";
  const ProcessUse before = process_use(primary.pid());

  std::vector<int> peers;
  for (int i = 0; i < kIdle; ++i) peers.push_back(connect_to(path));
  std::string big(256 << 10, 'x');
  for (int i = 0; i < kFat; ++i) {
    const int fd = connect_to(path);
    // Half announce a message as long as the old limit (8 MiB), half one just within the new
    // one, and never finish it; each pushes as much as the socket takes.
    const std::uint32_t size = i % 2 == 0 ? (8u << 20) : 64 * 1024 - 8;
    std::string message = "QLSI";
    message.append(reinterpret_cast<const char*>(&size), 4);
    message += big.substr(0, i % 2 == 0 ? big.size() : size - 1);
    send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    peers.push_back(fd);
  }
  // Whenever one looks while they are all connected, the primary holds at most 16 of them
  // (and the one it is reading).
  ProcessUse most = before;
  for (int look = 0; look < 10; ++look) {
    const ProcessUse now = process_use(primary.pid());
    most.fds = std::max(most.fds, now.fds);
    most.rss_kib = std::max(most.rss_kib, now.rss_kib);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(most.fds, before.fds + 17) << "descriptors, " << before.fds << " before";
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed buffers resident for a while
  EXPECT_LT(most.rss_kib - before.rss_kib, 8 * 1024) << "KiB more resident memory";
#endif

  auto [status, out] = ChildProcess(probe({"claim", "0", "0"}), PipedOutput{}).finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "handed-over\n");
  EXPECT_EQ(primary.finish(), (std::pair<int, std::string>{0, "received 1\n"}));
  for (int fd : peers) close(fd);
}

// Out of descriptors, `accept` fails while the connection stays queued; the primary pauses
// instead of waking up for it without end, and serves it once descriptors are free again.
TEST_F(SingleInstanceProcessTest, OutOfDescriptorsThePrimaryWaitsInsteadOfSpinning) {
  ChildProcess primary(probe({"claim-starved", "1", "60000"}), PipedOutput{});
  ASSERT_EQ(primary.read_line(), "primary");
  ASSERT_EQ(primary.read_line(), "starved");
  ChildProcess second(probe({"claim", "0", "0"}), PipedOutput{});  // queued, waits for its answer
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long ticks_before = process_use(primary.pid()).cpu_ticks;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long ticks = process_use(primary.pid()).cpu_ticks - ticks_before;
  EXPECT_LT(ticks, sysconf(_SC_CLK_TCK) / 5) << "CPU ticks in one second of waiting";
  kill(primary.pid(), SIGUSR1);
  EXPECT_EQ(second.finish(), (std::pair<int, std::string>{0, "handed-over\n"}));
  EXPECT_EQ(primary.finish(), (std::pair<int, std::string>{0, "received 1\n"}));
}

TEST_F(SingleInstanceProcessTest, CrashedPrimaryDoesNotKeepTheNextStartOut) {
  ChildProcess first(probe({"claim", "1", "60000"}), PipedOutput{});
  ASSERT_EQ(first.read_line(), "primary");
  first.kill_now();
  EXPECT_EQ(first.finish().first, -1);
  ASSERT_TRUE(std::filesystem::exists(runtime_ / "com.quillory.chats.sock"));

  ChildProcess next(probe({"claim", "1", "60000"}), PipedOutput{});
  ASSERT_EQ(next.read_line(), "primary");
  auto [status, out] = ChildProcess(probe({"claim", "0", "0", "--hidden"}), PipedOutput{}).finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "handed-over\n");
  EXPECT_EQ(next.finish(), (std::pair<int, std::string>{0, "received 1\n"}));
}

}  // namespace
}  // namespace ql::platform::gio
