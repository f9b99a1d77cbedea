#include "platform/loopback/pulse/process_tree_pulse.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/process_name.h"

namespace ql::platform::pulse {

namespace {

// The kernel's flag for its own threads in the ninth field of /proc/N/stat.
constexpr unsigned long kKernelThreadFlag = 0x00200000;

// The fields of /proc/N/stat after the command name: state, parent, ...
std::optional<std::istringstream> stat_fields(const std::filesystem::path& proc,
                                              std::uint32_t pid) {
  std::ifstream stat(proc / std::to_string(pid) / "stat");
  if (!stat) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces and parentheses; the fields after the
  // last ")" are the state and then the parent id.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  return std::istringstream(text.substr(close + 1));
}

bool is_kernel_thread(const std::filesystem::path& proc, std::uint32_t pid) {
  auto fields = stat_fields(proc, pid);
  if (!fields) return false;
  std::string skip;
  unsigned long flags = 0;
  // state ppid pgrp session tty_nr tpgid flags
  for (int i = 0; i < 6; ++i) *fields >> skip;
  return (*fields >> flags) && (flags & kKernelThreadFlag) != 0;
}

// The process's number inside its own PID namespace: the last number of "NSpid:".
std::optional<std::uint32_t> inner_pid_of(const std::filesystem::path& proc, std::uint32_t pid) {
  std::ifstream status(proc / std::to_string(pid) / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream numbers(line.substr(6));
    std::string number, last;
    while (numbers >> number) last = number;
    return parse_process_id(last);
  }
  return std::nullopt;
}

// The program name the process table gives (`name`) against the one a process states about
// itself (`binary`, its executable's base name). The short command name, the fallback for another
// user's process, is cut to 15 characters.
bool names_match(const std::string& name, const std::string& binary) {
  return name == binary || (name.size() == 15 && binary.starts_with(name));
}

}  // namespace

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> ProcessTable::parent(std::uint32_t pid) const {
  auto fields = stat_fields(proc_, pid);
  if (!fields) return std::nullopt;
  std::string state;
  std::uint32_t parent = 0;
  if (!(*fields >> state >> parent)) return std::nullopt;
  return parent;
}

bool ProcessTable::is_in_tree(std::uint32_t pid, std::uint32_t root) const {
  // Bounded walk: a process table that changes under us must not loop forever.
  for (int depth = 0; depth < 4096 && pid > 0; ++depth) {
    if (pid == root) return true;
    if (pid == 1) return false;
    const auto up = parent(pid);
    if (!up || *up == pid) return false;
    pid = *up;
  }
  return false;
}

std::vector<std::uint32_t> ProcessTable::processes_calling_themselves(
    std::uint32_t inner_pid, const std::string& binary) const {
  std::vector<std::uint32_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc_, error)) {
    const auto pid = parse_process_id(entry.path().filename().string());
    if (!pid || inner_pid_of(proc_, *pid) != inner_pid || is_kernel_thread(proc_, *pid)) continue;
    if (!binary.empty() && !names_match(common::process_name(*pid, proc_), binary)) continue;
    found.push_back(*pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace ql::platform::pulse
