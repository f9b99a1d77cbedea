// Where the chat service is: the base URL and the main window's start URL.
// Both read the environment anew at every call. Any thread.
#pragma once

#include <string>

namespace ql::app {

// `QLCHATS_BASE` exactly as set (even empty), else the built-in chat origin.
std::string base_url();
// base_url() + "/", then "?as=" + `QLCHATS_AS` (unencoded) when that is set.
std::string build_start_url();

}  // namespace ql::app
