// How often, and for what, the main window's pages may hand an address to the system's handler.
//
// The top-level page's own navigations leave the program (the browser, the mail client, the
// phone program start) as they come. A request that a frame inside the page may have made goes
// out only for something the user did: a click or a key press, as the engine reports it. Either
// way no more than `kMaxSystemOpensPerSecond` go out in any one second, so one click cannot
// start a program twenty times.
//
// Threads: the main thread only (the navigation and new-window hooks). One gate per program run,
// registered as shared state by the start-up routine.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "platform/shell/shell.h"

namespace ql::app {

inline constexpr std::size_t kMaxSystemOpensPerSecond = 3;

class SystemOpenerGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` tells the time; empty = the steady clock.
  explicit SystemOpenerGate(Clock clock = {});

  // True when an address may go to the system now, and counts it; false for a request that may
  // be a frame's and was not the user's, or when the last second already had its share.
  bool admit(const platform::NavigationFacts& facts);

 private:
  Clock clock_;
  std::deque<std::chrono::steady_clock::time_point> recent_;  // admitted opens of the last second
};

}  // namespace ql::app
