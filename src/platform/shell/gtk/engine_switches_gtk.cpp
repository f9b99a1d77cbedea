#include "platform/shell/gtk/engine_switches_gtk.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/shell/gio/glib_handles.h"

namespace ql::platform::gtk {

namespace {

using namespace std::string_view_literals;

// Timers of a hidden page: WebKit aligns them to one second, then lets the pause grow.
constexpr std::array kTimerFeatures{"HiddenPageDOMTimerThrottling"sv,
                                    "HiddenPageDOMTimerThrottlingAutoIncreases"sv,
                                    "DOMTimersThrottling"sv};
// A hidden page's process and its animations: WebKit lowers the one and stops the other.
constexpr std::array kRendererFeatures{"PageVisibilityBasedProcessSuppression"sv,
                                       "HiddenPageCSSAnimationSuspension"sv};

// WebKitGTK never marks a covered window hidden (only an unmapped or minimised one), so there is
// nothing to turn off for covered windows.
// The other browser's own features (its first-run pages, its PDF viewer's first-run pages, its
// download reputation service) have no counterpart in WebKitGTK.
constexpr std::array<EngineSwitch, 4> kSwitches{{
    {"--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection", {}},
    {"--disable-background-timer-throttling", kTimerFeatures},
    {"--disable-renderer-backgrounding", kRendererFeatures},
    {"--disable-backgrounding-occluded-windows", {}},
}};

std::vector<std::string_view> split_args(std::string_view text) {
  std::vector<std::string_view> args;
  constexpr std::string_view kSpace = " \t\r\n";
  std::size_t at = text.find_first_not_of(kSpace);
  while (at != std::string_view::npos) {
    const std::size_t end = text.find_first_of(kSpace, at);
    args.push_back(
        text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : text.find_first_not_of(kSpace, end);
  }
  return args;
}

}  // namespace

std::span<const EngineSwitch> engine_switches() { return kSwitches; }

std::vector<std::string_view> features_turned_off(std::string_view browser_args) {
  const std::vector<std::string_view> args = split_args(browser_args);
  std::vector<std::string_view> features;
  for (const EngineSwitch& entry : kSwitches) {
    if (std::find(args.begin(), args.end(), entry.browser_arg) == args.end()) continue;
    for (std::string_view feature : entry.features_off) {
      if (std::find(features.begin(), features.end(), feature) == features.end())
        features.push_back(feature);
    }
  }
  return features;
}

void apply_browser_args(WebKitSettings* settings, std::string_view browser_args) {
  const std::vector<std::string_view> off = features_turned_off(browser_args);
  if (off.empty()) return;
  gio::GHandle<WebKitFeatureList, webkit_feature_list_unref> all(
      webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(all.get()); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all.get(), i);
    const char* id = webkit_feature_get_identifier(feature);
    if (id != nullptr && std::find(off.begin(), off.end(), std::string_view(id)) != off.end()) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
}

}  // namespace ql::platform::gtk
