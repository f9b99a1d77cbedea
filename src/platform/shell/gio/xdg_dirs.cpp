/*
 * Resolves a user's XDG base folder: the variable's absolute value, else the fallback joined under
 * the home folder.
 */
#include "platform/shell/gio/xdg_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include "common/env.h"

namespace ql::platform::gio {

std::expected<std::string, std::string> xdg_user_dir(const char* env_name, const char* fallback) {
  // An empty or relative value is ignored, as if unset.
  if (auto xdg = common::env_var(env_name); xdg && !xdg->empty() && xdg->front() == '/') {
    return *xdg;
  }
  std::string home;
  // A non-empty but relative $HOME is still taken here, so the user database is not consulted and
  // the call fails below.
  if (auto env_home = common::env_var("HOME"); env_home && !env_home->empty()) {
    home = *env_home;
  } else if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  // Example: HOME=/home/u and fallback ".config" give "/home/u/.config".
  if (home.empty() || home.front() != '/') return std::unexpected("no home folder");
  return home + "/" + fallback;
}

}  // namespace ql::platform::gio
