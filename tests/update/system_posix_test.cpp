#include "platform/system/posix/system_posix.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "update/local_server.h"

namespace ql::platform {
namespace {

namespace fs = std::filesystem;
using update::testing::TempDir;

// Points the private folder at a fresh cache home for one test.
class PrivateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }

  fs::path expected() const { return dir.path() / "cache" / "quillory-chats" / "updates"; }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
  }

  TempDir dir;
  std::unique_ptr<System> system = make_posix_system();
};

TEST_F(PrivateFolder, IsCreatedWithMode0700WhateverTheUmask) {
  fs::create_directories(dir.path() / "cache");  // the user's own cache home
  const mode_t old_umask = ::umask(0777);
  auto folder = system->private_folder();
  ::umask(old_umask);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, expected());
  EXPECT_EQ(mode_of(expected()), 0700u);
  EXPECT_EQ(mode_of(expected().parent_path()), 0700u);
  auto again = system->private_folder();
  ASSERT_TRUE(again.has_value()) << again.error();
}

TEST_F(PrivateFolder, RefusesFoldersOthersCanChange) {
  const fs::path app = dir.path() / "cache" / "quillory-chats";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error_part;
    unsigned mode_after = 0;  // when not 0: the refused folder keeps this mode
  };
  const std::vector<Case> cases = {
      {"world-writable", [&] { fs::create_directories(expected()); ::chmod(expected().c_str(), 0777); },
       "is writable by other users", 0777},
      {"group-writable parent", [&] { fs::create_directories(expected()); ::chmod(app.c_str(), 0770); },
       "is writable by other users"},
      {"symbolic link", [&] {
         fs::create_directories(app);
         fs::create_directories(dir.path() / "elsewhere");
         fs::create_directory_symlink(dir.path() / "elsewhere", expected());
       }, "(os error 20)"},  // not followed: the link itself is no directory
      {"a file", [&] { fs::create_directories(app); std::ofstream(expected()) << "x"; },
       "(os error 20)"},
      {"another user's", [&] {
         fs::create_directories(expected());
         ASSERT_EQ(::chown(expected().c_str(), 65534, 65534), 0);
       }, "belongs to another user"},
  };
  for (const auto& c : cases) {
    if (c.error_part == "belongs to another user" && ::geteuid() != 0) continue;  // needs root
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "cache");
    c.prepare();
    auto folder = system->private_folder();
    ASSERT_FALSE(folder.has_value());
    EXPECT_NE(folder.error().find(c.error_part), std::string::npos) << folder.error();
    if (c.mode_after != 0) {
      EXPECT_EQ(mode_of(expected()), c.mode_after);
    }
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StartProcess, PassesArgvVerbatimWithoutAShell) {
  TempDir dir;
  const fs::path out = dir.path() / "argv";
  const fs::path script = dir.path() / "echo args";
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0.out\"\n";
  ::chmod(script.c_str(), 0700);
  auto system = make_posix_system();
  auto pid = system->start_process(script, {"/P", "a b", "$(touch x); rm -rf y", "*", ""});
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_EQ(wait_exit(*pid), 0);
  EXPECT_EQ(read_file(script.string() + ".out"), "[/P]\n[a b]\n[$(touch x); rm -rf y]\n[*]\n[]\n");
}

TEST(StartProcess, InheritsNoDescriptorBeyondStandardOnes) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // deliberately without close-on-exec
  auto system = make_posix_system();
  auto pid = system->start_process("/bin/sleep", {"30"});
  ASSERT_TRUE(pid.has_value()) << pid.error();
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  ::kill(*pid, SIGKILL);
  wait_exit(*pid);
  ::close(leak[0]);
  ::close(leak[1]);
  for (int fd : fds) EXPECT_LE(fd, 2) << "descriptor " << fd << " reached the new process";
}

TEST(StartProcess, ReportsFailuresWithTheSystemTextAndSearchesNoPath) {
  TempDir dir;
  auto system = make_posix_system();
  const fs::path not_a_program = dir.path() / "setup.exe";
  std::ofstream(not_a_program) << "MZ not for this system";
  ::chmod(not_a_program.c_str(), 0700);
  const fs::path not_executable = dir.path() / "plain";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0600);
  struct Case {
    fs::path program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {dir.path() / "missing", "No such file or directory (os error 2)"},
      {not_a_program, "Exec format error (os error 8)"},
      {not_executable, "Permission denied (os error 13)"},
      {"sleep", "No such file or directory (os error 2)"},  // not looked up in PATH
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  for (const auto& c : cases) {
    auto pid = system->start_process(c.program, {});
    ASSERT_FALSE(pid.has_value()) << c.program;
    EXPECT_EQ(pid.error(), c.error) << c.program;
  }
  fs::current_path(cwd);
}

}  // namespace
}  // namespace ql::platform
