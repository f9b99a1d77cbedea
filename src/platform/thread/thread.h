// Threads of the program's own, started with a name and a stack size.
//
// The standard library's threads take neither, and the program needs both: a name for
// debuggers and `ps -L`, and a large stack for the thread that builds the application context.
// Plain functions; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>

namespace ql::platform {

struct ThreadSettings {
  const char* name = "";       // shown by the system (Linux keeps the first 15 bytes)
  std::size_t stack_size = 0;  // bytes; 0: the system's default
};

// Starts `body` on a new detached thread that takes `settings.name` before it runs `body`. A
// caller that must wait for the body's end signals it from the body. The error is the system's
// error number; nothing was started then.
std::expected<void, int> start_thread(const ThreadSettings& settings, std::function<void()> body);

// Gives the calling thread `name` (as `ThreadSettings::name`).
void name_this_thread(const char* name);

}  // namespace ql::platform
