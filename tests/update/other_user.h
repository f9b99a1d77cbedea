// A second user for tests that run as root: commands run under a temporary uid/gid that no
// account on the machine uses (setpriv, no login, no supplementary groups).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace ql::update::testing {

// A uid (used as gid too) with no passwd or group entry, or 0 when none was found.
inline uid_t unused_uid() {
  for (uid_t id = 61'234; id < 61'334; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) return id;
  }
  return 0;
}

// Runs `script` with /bin/sh as `uid`; its exit code, or -1.
inline int run_as_user(uid_t uid, const std::string& script) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> args = {
      "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "setpriv", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ql::update::testing
