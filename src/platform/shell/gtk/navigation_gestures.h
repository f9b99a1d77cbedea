// Whether the user started a navigation, kept from the moment WebKit says so until the moment it
// says which frame the navigation is for.
//
// WebKitGTK reports the user gesture when a navigation starts, before it knows the navigation's
// frame, and the frame when the response arrives, without the gesture. The window remembers
// each http(s) navigation's gesture by address when it starts (a server redirect starts anew at
// its target and carries the gesture on) and takes it back when the response for the top-level
// page arrives. A load the program itself asks for counts as the user's. An entry is used once
// and kept for `kKeep` at most.
//
// Threads: the main thread of the window that owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace ql::platform::gtk {

class NavigationGestures {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kKeep{10};
  static constexpr std::size_t kMaxEntries = 32;

  explicit NavigationGestures(Clock clock = {});

  // A navigation to `href` starts; `user_gesture` as the engine reports it.
  void remember(const std::string& href, bool user_gesture);
  // True when a navigation to `href` that the user started is on its way; forgets it.
  bool user_gesture(const std::string& href);

 private:
  struct Entry {
    std::string href;
    bool user_gesture = false;
    std::chrono::steady_clock::time_point at;
  };
  void drop_old(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace ql::platform::gtk
