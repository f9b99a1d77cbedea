#include "platform/loopback/pulse/process_tree.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace ql::platform {

std::optional<std::uint32_t> parent_process(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces and parentheses; the fields after the
  // last ")" are the state and then the parent id.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  std::uint32_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

bool is_in_process_tree(std::uint32_t pid, std::uint32_t root) {
  // Bounded walk: a process table that changes under us must not loop forever.
  for (int depth = 0; depth < 4096 && pid > 0; ++depth) {
    if (pid == root) return true;
    if (pid == 1) return false;
    const auto parent = parent_process(pid);
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

}  // namespace ql::platform
