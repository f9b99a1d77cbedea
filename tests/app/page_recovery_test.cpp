#include "app/page_recovery.h"

#include <gtest/gtest.h>

namespace ql::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Pauses before each reload, for deaths at the given times after the first one: the page that
// keeps dying waits longer each time up to a minute, one that lived a minute starts over.
TEST(PageRecovery, PausesGrowWhileThePageKeepsDyingAndStartOverOnceItLived) {
  auto now = std::chrono::steady_clock::time_point{};
  PageRecovery recovery([&] { return now; });
  struct Death {
    milliseconds after_reload;  // since the last reload was due
    milliseconds pause;
  };
  const Death deaths[] = {
      {milliseconds(0), milliseconds(250)},    {milliseconds(100), milliseconds(500)},
      {milliseconds(100), milliseconds(1000)}, {seconds(59), milliseconds(2000)},
      {milliseconds(0), milliseconds(4000)},   {milliseconds(0), milliseconds(8000)},
      {milliseconds(0), milliseconds(16000)},  {milliseconds(0), milliseconds(32000)},
      {milliseconds(0), milliseconds(60000)},  {milliseconds(0), milliseconds(60000)},
      {seconds(60), milliseconds(250)},        {milliseconds(10), milliseconds(500)},
  };
  milliseconds last_pause{0};
  for (const Death& d : deaths) {
    now += last_pause + d.after_reload;
    last_pause = recovery.next_pause();
    EXPECT_EQ(last_pause, d.pause) << "after " << d.after_reload.count() << " ms";
  }
}

}  // namespace
}  // namespace ql::app
