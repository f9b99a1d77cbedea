// Start at sign-in as an XDG autostart entry.
//
// The entry is `$XDG_CONFIG_HOME/autostart/<app_id>.desktop` (`~/.config` when the variable is
// unset, empty or not absolute). Its `Exec` line runs this very executable (/proc/self/exe) with
// the launch arguments, each quoted as the Desktop Entry specification asks, so a path with
// blanks, quotes or `%` starts the right program with the right arguments.
//
// Thread: any thread; the object holds no state beyond its settings and every call reads the
// environment and the file system anew. Calls block on local file I/O only.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ql::platform::gio {

struct AutostartSettings {
  std::string app_id;                    // file name stem, e.g. "com.quillory.chats"
  std::string app_name;                  // the entry's Name, e.g. "Quillory Чаты"
  std::vector<std::string> launch_args;  // e.g. {"--hidden"}
};

class XdgAutostart {
 public:
  explicit XdgAutostart(AutostartSettings settings);

  // True when the entry file exists. An error when the file system cannot tell.
  std::expected<bool, std::string> is_enabled() const;

  // Writes the entry (replacing an old one atomically), creating the folders it needs.
  std::expected<void, std::string> enable() const;

  // Removes the entry; removing an entry that is not there succeeds.
  std::expected<void, std::string> disable() const;

  // Where the entry lives right now, from the current environment.
  std::expected<std::string, std::string> entry_path() const;

 private:
  AutostartSettings settings_;
};

// The text of a Desktop Entry `Exec` value for `argv`: each argument that holds a reserved
// character is double-quoted with `"`, `` ` ``, `$` and `\` escaped inside, `%` is doubled,
// and the whole is then escaped as a desktop-file string value (`\\`, `\n`, `\t`, `\r`).
std::string desktop_exec_value(const std::vector<std::string>& argv);

}  // namespace ql::platform::gio
