/*
 * Admits a system open only when a request that may come from a frame carries a user gesture, and
 * caps admitted opens within a sliding one-second window.
 */
#include "app/system_opener.h"

namespace ql::app {

SystemOpenerGate::SystemOpenerGate(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool SystemOpenerGate::admit(const platform::NavigationFacts& facts) {
  // Refused before the clock is read, so a refusal does not use up a slot.
  if (facts.maybe_frame && !facts.user_gesture) return false;
  const auto now = clock_();
  while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
  if (recent_.size() >= kMaxSystemOpensPerSecond) return false;
  recent_.push_back(now);
  return true;
}

}  // namespace ql::app
