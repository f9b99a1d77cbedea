// The name of a running program as the system's process table (/proc) shows it.
// Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ql::common {

// The executable's base name of process `pid`; for a process whose executable cannot be read
// (another user's), its short command name; empty when there is no such process or `pid` is 0.
// `proc` is the process table's folder.
std::string process_name(std::uint32_t pid, const std::filesystem::path& proc = "/proc");

}  // namespace ql::common
