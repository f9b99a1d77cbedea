// The page a window shows in place of a page that failed to load.
//
// Everything the failed page or its address could carry is escaped, and the page forbids every
// script, so a crafted address shows as text and nothing else. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ql::platform {

// `text` with &, <, >, " and ' replaced by character references.
std::string html_escape(std::string_view text);

// A Russian page naming the address `url` and the engine's `reason`, light text on the
// program's dark background.
std::string error_page_html(std::string_view url, std::string_view reason);

}  // namespace ql::platform
