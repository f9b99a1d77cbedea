// Process ancestry as the system's process table shows it (/proc).
// Thread-safety: stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace ql::platform {

// The parent of `pid`, or nothing when the process is gone.
std::optional<std::uint32_t> parent_process(std::uint32_t pid);

// True when `pid` is `root` or one of its descendants.
bool is_in_process_tree(std::uint32_t pid, std::uint32_t root);

}  // namespace ql::platform
