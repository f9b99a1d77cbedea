// What the shell puts into every page of its windows before the page's own scripts run: the
// close guard, the title watch, the `window.open` override and the page API's transport, and the
// names (bindings, isolated world) they share with the shell.
//
// Plain constants and functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ql::platform::chromium {

// The page calls the program through this binding; the browser tells which execution context
// (and so which frame and document) made each call.
inline constexpr const char* kBindingName = "__qlChannel";
// The isolated world of the close guard: page script cannot reach or remove its listener.
inline constexpr const char* kGuardWorld = "ql-guard";
// The binding, in the guard's world only, that reports the top-level document's title.
inline constexpr const char* kTitleBinding = "__qlTitle";

// Transport messages longer than this are offered by command and size before they are sent
// (`transport_script`): the browser carries large arguments only for calls the shell would take.
inline constexpr std::size_t kOfferFirstBytes = 64 * 1024;

// Keeps the page from leaving by a close of its window: with sticky activation, its
// beforeunload asks to stay, and the browser raises a dialog the shell answers. Armed with
// `__qlGuard(true)` in the guard's world.
std::string_view close_guard_script();
// Reports the top-level document's title through `kTitleBinding` whenever it changes.
std::string_view title_watch_script();
// Makes `window.open` ask the shell (through `kBindingName`) instead of opening a window, and
// takes the binding from frames.
std::string_view new_window_script();
// The page API's transport: the function `page_api_core_script` wraps around the binding.
// Answers come back through `__qlReply(id, kind, value)` (page_transport_chromium.h).
std::string transport_script();

}  // namespace ql::platform::chromium
