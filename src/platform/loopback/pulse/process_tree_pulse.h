// Process ancestry and PID namespaces as the system's process table (/proc) shows them.
//
// A process in a PID-namespace sandbox (Flatpak, bubblewrap, `unshare --pid`) has one number out
// here and another inside its sandbox; what it says about itself (a sound stream's
// "application.process.id") is the inner one, which may also be the number of an unrelated
// process out here or inside another sandbox.
//
// Thread-safety: stateless apart from the folder it reads; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql::platform::pulse {

// A process id written in decimal, not 0; nothing for anything else.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

class ProcessTable {
 public:
  explicit ProcessTable(std::filesystem::path proc = "/proc") : proc_(std::move(proc)) {}

  // The parent of `pid`, or nothing when the process is gone.
  std::optional<std::uint32_t> parent(std::uint32_t pid) const;

  // True when `pid` is `root` or one of its descendants.
  bool is_in_tree(std::uint32_t pid, std::uint32_t root) const;

  // Every user process that calls itself `inner_pid` inside its own PID namespace (a process of
  // this namespace counts with its own number), whose program is `binary` when that is given.
  // Kernel threads never count. In ascending order.
  std::vector<std::uint32_t> processes_calling_themselves(std::uint32_t inner_pid,
                                                          const std::string& binary) const;

 private:
  std::filesystem::path proc_;
};

}  // namespace ql::platform::pulse
