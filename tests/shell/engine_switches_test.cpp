// The main window's browser arguments against this machine's WebKitGTK: every feature the table
// turns off exists (a renamed feature would quietly bring throttling back), and the main
// window's argument text turns off the hidden-page throttles.
#include "platform/shell/gtk/engine_switches_gtk.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <set>
#include <string>

#include "app/setup.h"

namespace ql::platform::gtk {
namespace {

// Collects the identifier of every feature this WebKit build reports. Each identifier is copied
// into the set before the list is released.
std::set<std::string> webkit_features() {
  std::set<std::string> ids;
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    ids.insert(webkit_feature_get_identifier(webkit_feature_list_get(all, i)));
  }
  webkit_feature_list_unref(all);
  return ids;
}

// A table entry maps one browser argument to the engine features it turns off. Any name this build
// does not know fails here, naming both the argument and the feature.
TEST(EngineSwitches, EveryFeatureOfTheTableExistsInThisWebKit) {
  const std::set<std::string> known = webkit_features();
  for (const EngineSwitch& entry : engine_switches()) {
    for (std::string_view feature : entry.features_off) {
      EXPECT_TRUE(known.contains(std::string(feature))) << entry.browser_arg << " -> " << feature;
    }
  }
}

TEST(EngineSwitches, MainWindowArgumentsTurnOffTheHiddenPageThrottles) {
  // The set built from the result has the same size as the result only when no feature is listed
  // twice.
  const auto off = features_turned_off(app::kMainBrowserArgs);
  const std::set<std::string_view> got(off.begin(), off.end());
  EXPECT_EQ(got.size(), off.size()) << "each feature once";
  for (std::string_view feature :
       {"HiddenPageDOMTimerThrottling", "HiddenPageDOMTimerThrottlingAutoIncreases",
        "DOMTimersThrottling", "PageVisibilityBasedProcessSuppression",
        "HiddenPageCSSAnimationSuspension"}) {
    EXPECT_TRUE(got.contains(feature)) << feature;
  }
}

// Only whole, whitespace-separated arguments in exact case count. A value suffix, a different flag
// or upper case gives 0. Repeating an argument still yields its features once, so the last row
// gives 2, not 4.
TEST(EngineSwitches, OnlyWholeKnownArgumentsCount) {
  struct Case {
    const char* text;
    std::size_t features;
  } cases[] = {
      {"", 0},
      {"--disable-background-timer-throttling", 3},
      {"\t--disable-renderer-backgrounding\n", 2},
      {"--disable-background-timer-throttling=1", 0},
      {"--disable-features=HiddenPageDOMTimerThrottling", 0},
      {"--disable-backgrounding-occluded-windows", 0},
      {"--DISABLE-RENDERER-BACKGROUNDING", 0},
      {"--disable-renderer-backgrounding --disable-renderer-backgrounding", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(features_turned_off(c.text).size(), c.features) << c.text;
}

}  // namespace
}  // namespace ql::platform::gtk
