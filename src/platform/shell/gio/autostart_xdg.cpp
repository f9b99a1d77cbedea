// XDG autostart entry. Plain POSIX file calls; no library beyond the C++ runtime.
#include "platform/shell/gio/autostart_xdg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "common/env.h"
#include "common/fd.h"
#include "common/os_error.h"
#include "platform/shell/gio/xdg_dirs.h"

namespace ql::platform::gio {
namespace {

using common::UniqueFd;

// Any argument holding one of these characters is wrapped in double quotes by quote_exec_arg; `%`
// is not listed here because it is doubled whether or not the argument is quoted.
bool is_reserved_in_exec(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '"':
    case '\'':
    case '\\':
    case '>':
    case '<':
    case '~':
    case '|':
    case '&':
    case ';':
    case '$':
    case '*':
    case '?':
    case '#':
    case '`':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

// Escapes for a desktop-file string value. A leading blank would be trimmed by readers.
std::string escape_string_value(std::string_view text) {
  // Each character is escaped on its own, so `a\tb` (with a real tab) becomes `a\\tb`, and a real
  // backslash becomes two backslashes.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Only a blank at index 0 becomes `\s`, so ` x y` is written as `\sx y`; later blanks are
        // kept as they are.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An empty argument is quoted as `""` so it still counts as an argument. For example, `/opt/My
// App` becomes `"/opt/My App"`, `50%` becomes `50%%` without quotes, and `a"b` becomes `"a\"b"`.
std::string quote_exec_arg(const std::string& arg) {
  bool needs_quotes = arg.empty();
  for (char c : arg) needs_quotes = needs_quotes || is_reserved_in_exec(c);
  std::string out;
  if (needs_quotes) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    // Backslash escapes are added only inside quotes; an unquoted argument cannot hold these
    // characters, because each of them is reserved.
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (needs_quotes) out += '"';
  return out;
}

std::expected<std::string, std::string> config_home() {
  return xdg_user_dir("XDG_CONFIG_HOME", ".config");
}

std::expected<std::string, std::string> own_executable() {
  // readlink does not add a terminating NUL and reports only the bytes it stored, so the buffer is
  // sized up front and cut to `n` afterwards.
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return std::unexpected(common::last_os_error_text());
  // A result that fills the whole 4096-byte buffer may have been cut short, so it is rejected
  // rather than trusted.
  if (static_cast<std::size_t>(n) == path.size())
    return std::unexpected("executable path too long");
  path.resize(static_cast<std::size_t>(n));
  // Desktop files are UTF-8; a path that is not cannot be written into one faithfully.
  if (!common::is_valid_utf8(path)) return std::unexpected("executable path is not UTF-8");
  return path;
}

std::expected<void, std::string> make_dir(const std::string& path) {
  // An existing path counts as success, and its mode is left as it is; 0700 applies only to a
  // folder created here.
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(path + ": " + common::last_os_error_text());
}

}  // namespace

// Quoted arguments are joined by single blanks, and then the whole line gets string-value
// escaping. So `a"b` first becomes `"a\"b"` and then `"a\\"b"` in the file.
std::string desktop_exec_value(const std::vector<std::string>& argv) {
  std::string exec;
  for (const std::string& arg : argv) {
    if (!exec.empty()) exec += ' ';
    exec += quote_exec_arg(arg);
  }
  return escape_string_value(exec);
}

XdgAutostart::XdgAutostart(AutostartSettings settings) : settings_(std::move(settings)) {}

// The path is recomputed from the environment on each call, so a changed `XDG_CONFIG_HOME` moves
// it.
std::expected<std::string, std::string> XdgAutostart::entry_path() const {
  auto config = config_home();
  if (!config) return std::unexpected(config.error());
  return *config + "/autostart/" + settings_.app_id + ".desktop";
}

std::expected<bool, std::string> XdgAutostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  // stat follows symlinks. A folder, or anything else that is not a regular file, under the
  // entry's name reports false.
  if (stat(path->c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // A missing file, or a path component that is not a folder, simply means the entry is not
  // enabled.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(*path + ": " + common::last_os_error_text());
}

std::expected<void, std::string> XdgAutostart::enable() const {
  auto config = config_home();
  if (!config) return std::unexpected(config.error());
  // The executable path is read before any folder is made, so this failure leaves the file system
  // untouched.
  auto exe = own_executable();
  if (!exe) return std::unexpected(exe.error());

  // The program's own path comes first, followed by the configured launch arguments in order.
  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), settings_.launch_args.begin(), settings_.launch_args.end());
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=" +
      escape_string_value(settings_.app_name) +
      "\n"
      "Exec=" +
      desktop_exec_value(argv) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";

  // mkdir is not recursive, so the config folder is made first and then `autostart` inside it; the
  // config folder's parent must already exist.
  if (auto made = make_dir(*config); !made) return made;
  const std::string dir = *config + "/autostart";
  if (auto made = make_dir(dir); !made) return made;
  const std::string path = dir + "/" + settings_.app_id + ".desktop";

  // Write beside the entry and rename over it, so a reader never sees half an entry.
  std::string temp = path + ".XXXXXX";
  // mkostemp replaces the `XXXXXX` in `temp` in place, so `temp` then names the real file that
  // `fail` unlinks.
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(temp + ": " + common::last_os_error_text());
  // Removes the half-written temporary file and reports the error against the entry's final path.
  auto fail = [&](int code) -> std::expected<void, std::string> {
    unlink(temp.c_str());
    return std::unexpected(path + ": " + common::os_error_text(code));
  };
  // mkostemp creates the file with mode 0600; 0644 lets others read the entry as well.
  fchmod(fd.get(), 0644);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    // An interrupted write is retried, and a short write continues from `done` until the whole
    // text is out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the name never points at contents that are not yet
  // on disk.
  if (fsync(fd.get()) != 0) return fail(errno);
  // A nonzero code from closing fails the write as well, and the temporary file is removed.
  if (const int code = fd.close_checked(); code != 0) return fail(code);
  // The temporary file sits in the same folder as the entry, so the rename replaces any old entry
  // in one step.
  if (rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  // A missing entry, or a missing folder on its path, counts as already disabled.
  if (unlink(path->c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return std::unexpected(*path + ": " + common::last_os_error_text());
}

}  // namespace ql::platform::gio
