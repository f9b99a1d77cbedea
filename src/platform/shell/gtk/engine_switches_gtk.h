// The main window's browser arguments, carried over to WebKitGTK's own feature switches.
//
// The program names what it wants of a hidden page in a browser's command-line words (timers
// that keep their pace, a page process that is not put in the background). WebKitGTK has no
// command line; where it has a feature switch with the same effect, the argument turns that
// switch off in the window's settings. An argument without a counterpart changes nothing.
//
// Threads: main thread (WebKit settings).
#pragma once

#include <webkit2/webkit2.h>

#include <span>
#include <string_view>
#include <vector>

namespace ql::platform::gtk {

// One browser argument and the WebKit features (by identifier) it turns off; an empty list means
// the engine has no such switch.
struct EngineSwitch {
  std::string_view browser_arg;
  std::span<const std::string_view> features_off;
};

// Every browser argument the shell knows, with or without a counterpart.
std::span<const EngineSwitch> engine_switches();

// The features that `browser_args` (arguments separated by white space) turn off, in table
// order, each once.
std::vector<std::string_view> features_turned_off(std::string_view browser_args);

// Turns off in `settings` every feature `browser_args` asks to turn off. A feature this WebKit
// does not know is skipped.
void apply_browser_args(WebKitSettings* settings, std::string_view browser_args);

}  // namespace ql::platform::gtk
