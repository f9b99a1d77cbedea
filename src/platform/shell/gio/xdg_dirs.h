// The user's XDG base folders, read from the environment at every call.
//
// Thread: any; nothing is cached.
#pragma once

#include <expected>
#include <string>

namespace ql::platform::gio {

// The folder `env_name` names (e.g. "XDG_CONFIG_HOME") when it is set to an absolute path,
// else `fallback` (e.g. ".config") under the home folder ($HOME, or the user database's entry).
// An error when there is no absolute home folder either.
std::expected<std::string, std::string> xdg_user_dir(const char* env_name, const char* fallback);

}  // namespace ql::platform::gio
