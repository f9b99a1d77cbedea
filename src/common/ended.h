// The outcome of a wait on a capture that no longer runs (no session, or its capture finished):
// the frame and sound reads end with it, and so does a start overtaken by a later stop or start.
// Plain value; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ql::common {

struct Ended {
  // The rejection text the page sees.
  static constexpr std::string_view kText = "ended";

  std::string text() const { return std::string(kText); }
  friend bool operator==(Ended, Ended) = default;
};

}  // namespace ql::common
