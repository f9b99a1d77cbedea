// Losing the whole X display under the GTK shell: the program writes "display: connection
// lost" and ends with 101, also while a capture session runs on a connection of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

// The process environment: handed unchanged to Xvfb, and copied with DISPLAY replaced for the
// probe.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using ql::testing::eventually;

// Reads the whole file into a string. A file the probe has not written yet reads as empty, so the
// polls below simply find no text.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private Xvfb whose display number it picks itself.
class PrivateXvfb {
 public:
  // Starts Xvfb with -displayfd 3, so the server writes the display number it picked into the pipe
  // and ends it with a newline. If the pipe or the spawn fails, display_ stays empty and the test
  // stops at its first assertion.
  PrivateXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 3 in the child is the pipe's write end, matching the "-displayfd 3" argument.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb",       "-displayfd", "3",          "-screen",
                                     "0",          "800x600x24", "-nolisten",  "tcp",
                                     "+extension", "DAMAGE",     "+extension", "Composite",
                                     "+extension", "XFIXES",     "+extension", "MIT-SHM"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed. Otherwise read would never see
    // end-of-file if Xvfb ended without writing, and the constructor would block.
    close(fds[1]);
    char buffer[32] = {};
    ssize_t n = 0, got = 0;
    // Stops at a newline, at end-of-file, or when 31 bytes fill the buffer.
    while (got < static_cast<ssize_t>(sizeof buffer) - 1 &&
           (n = read(fds[0], buffer + got, sizeof buffer - 1 - got)) > 0) {
      got += n;
      if (buffer[got - 1] == '\n') break;
    }
    close(fds[0]);
    // Keeps only the digits, so "12\n" becomes "12" and then ":12".
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] >= '0' && buffer[i] <= '9') display_ += buffer[i];
    }
    if (!display_.empty()) display_ = ":" + display_;
  }
  ~PrivateXvfb() { kill_now(); }
  const std::string& display() const { return display_; }
  // Kills and reaps the server. Zeroing pid_ makes a second call, such as the one from the
  // destructor after the test's own call, do nothing.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::string display_;
};

TEST(X11DisplayLoss, TheShellEndsWith101AndSaysWhy) {
  PrivateXvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  char dir_template[] = "/tmp/ql-display-loss-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string out = dir + "/out", err = dir + "/err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_text;
  // Drops any inherited DISPLAY so the probe can only reach the private server.
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("DISPLAY=", 0) != 0) env_text.push_back(*e);
  }
  env_text.push_back("DISPLAY=" + xvfb.display());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string probe = QL_DISPLAY_LOSS_PROBE;
  char* argv[] = {probe.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  const bool ready =
      eventually([&] { return read_file(out).find("ready") != std::string::npos; }, 30s);
  // Kills the probe before the assertion can end the test, so no probe is left running.
  if (!ready) kill(pid, SIGKILL);
  ASSERT_TRUE(ready) << "probe output: " << read_file(out) << read_file(err);

  // Killing the server cuts every connection at once: the shell's and the capture session's.
  xvfb.kill_now();
  int status = 0;
  bool exited = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s);
  // On timeout the probe is killed and reaped, so it does not outlive the test.
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(exited) << "the program went on without its display";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_NE(read_file(err).find("display: connection lost"), std::string::npos) << read_file(err);
  unlink(out.c_str());
  unlink(err.c_str());
  rmdir(dir.c_str());
}

}  // namespace
