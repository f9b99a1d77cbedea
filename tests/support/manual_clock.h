// A steady clock the test moves by hand.
#pragma once

#include <chrono>
#include <functional>

namespace ql::testing {

struct ManualClock {
  std::chrono::steady_clock::time_point now{};
  // Reads `now`; valid while the clock lives.
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now; };
  }
};

}  // namespace ql::testing
