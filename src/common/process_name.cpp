/*
 * Names a process from the process table: the base name of its executable link, or, when that link
 * cannot be read, the first line of its short command name.
 */
#include "common/process_name.h"

#include <unistd.h>

#include <fstream>
#include <string_view>

namespace ql::common {

std::string process_name(std::uint32_t pid, const std::filesystem::path& proc) {
  if (pid == 0) return {};
  const std::filesystem::path base = proc / std::to_string(pid);
  char target[4096];
  const ssize_t n = readlink((base / "exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    std::string_view path(target, static_cast<std::size_t>(n));
    // The kernel appends this 10-character marker to a deleted executable's link, so "/usr/bin/foo
    // (deleted)" yields "foo".
    if (path.ends_with(" (deleted)")) path.remove_suffix(10);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  // Another user's process: its short command name is still readable.
  std::ifstream comm(base / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace ql::common
