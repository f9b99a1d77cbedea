// Opening a URL with the user's default handler (the system browser for http and https).
//
// Thread: the main thread. Which schemes may be opened is the caller's decision; this only
// asks the desktop's default handler and reports its failure.
#pragma once

#include <expected>
#include <string>

namespace ql::platform::gio {

// Starts the default handler for `url`. An error names why nothing could be started.
std::expected<void, std::string> open_with_system(const std::string& url);

}  // namespace ql::platform::gio
