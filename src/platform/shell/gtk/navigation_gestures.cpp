/*
 * Keeps navigation gestures by address in a time-ordered deque. remember appends an entry and
 * prunes; user_gesture prunes, then consumes every entry for the address.
 */
#include "platform/shell/gtk/navigation_gestures.h"

#include <algorithm>

namespace ql::platform::gtk {

NavigationGestures::NavigationGestures(Clock clock) : clock_(std::move(clock)) {
  // An injected clock replaces the steady clock.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void NavigationGestures::drop_old(std::chrono::steady_clock::time_point now) {
  // Pruning goes from the front, so the oldest entries go first. For example, pushing a 33rd entry
  // drops the first.
  while (!entries_.empty() &&
         (now - entries_.front().at > kKeep || entries_.size() > kMaxEntries)) {
    entries_.pop_front();
  }
}

void NavigationGestures::remember(const std::string& href, bool user_gesture) {
  const auto now = clock_();
  entries_.push_back(Entry{href, user_gesture, now});
  drop_old(now);
}

bool NavigationGestures::user_gesture(const std::string& href) {
  drop_old(clock_());
  bool gesture = false;
  // Duplicates for the same address all go at once. The answer is true if any of them carried a
  // gesture.
  std::erase_if(entries_, [&](const Entry& e) {
    if (e.href != href) return false;
    gesture = gesture || e.user_gesture;
    return true;
  });
  return gesture;
}

}  // namespace ql::platform::gtk
