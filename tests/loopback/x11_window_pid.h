// The process id of a window on the test's X server, read from its _NET_WM_PID.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace ql::testing {

class X11WindowPid {
 public:
  X11WindowPid();
  ~X11WindowPid();
  // 0 when the window does not exist or names no process.
  std::uint32_t operator()(std::uint64_t window);

 private:
  struct Connection;
  std::mutex lock_;
  std::unique_ptr<Connection> connection_;  // Guarded by lock_.
};

}  // namespace ql::testing
