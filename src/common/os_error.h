// The text of an operating-system error as the page sees it: "<message> (os error N)".
#pragma once

#include <string>

namespace ql::common {

// The system's message for `code` followed by " (os error <code>)".
std::string os_error_text(int code);

// The same for the calling thread's current `errno`.
std::string last_os_error_text();

}  // namespace ql::common
