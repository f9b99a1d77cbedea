// Child processes and polling for tests that drive other programs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace ql::testing {

// Asks for a child's standard output on a pipe the test reads (`read_line`, `finish`); its
// standard error stays the test's.
struct PipedOutput {};

// A child process started with an argv (no shell), ended (SIGTERM) and reaped on destruction.
// Its standard output and error go to `output` (created or truncated), never to a pipe nobody
// reads, unless the test reads its standard output through `PipedOutput`.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extra_env = {},
                        const std::string& output = "/dev/null") {
    // `extra_env` entries ("NAME=value") replace inherited ones of the same name.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& extra : extra_env) replaced = replaced || extra.starts_with(name);
      if (!replaced) env_text.push_back(entry);
    }
    for (const auto& e : extra_env) env_text.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    spawn(argv, actions, env.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  // A failed start is a test failure.
  ChildProcess(const std::vector<std::string>& argv, PipedOutput) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    spawn(argv, actions, environ);
    EXPECT_GT(pid_, 0) << "cannot start " << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_fd_ = fds[0];
  }
  ~ChildProcess() {
    end();
    if (out_fd_ >= 0) close(out_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void end(int signal = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  // Kills the child without waiting for it (`finish` reaps it).
  void kill_now() { kill(pid_, SIGKILL); }
  // Waits for the child to exit by itself; its exit code, or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // With `PipedOutput`: the next line of output, without its line end ("" at the end of the
  // output).
  std::string read_line() {
    std::string line;
    char c = 0;
    while (read(out_fd_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // With `PipedOutput`: waits for the end; the exit code (-1 when killed by a signal) and the
  // rest of the output.
  std::pair<int, std::string> finish() {
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(out_fd_, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return {-1, out};
    pid_ = 0;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

 private:
  void spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t& actions,
             char* const* env) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env) != 0) pid_ = 0;
  }

  pid_t pid_ = 0;
  int out_fd_ = -1;
};

// How many times slower than usual this build runs (QL_TEST_TIME_SCALE: the sanitizer presets set
// it); the tests' own time limits grow by it.
inline int time_scale() {
  const char* text = std::getenv("QL_TEST_TIME_SCALE");
  const int scale = text ? std::atoi(text) : 1;
  return scale > 0 ? scale : 1;
}

// Polls `done` until it holds or a generous `timeout` passes; true when it held.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace ql::testing
