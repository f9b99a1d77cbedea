// Operating-system services that the updater needs: starting a program and a private folder.
//
// Ownership: a `System` is owned by whoever made it (`make_system` gives a fresh one); it keeps
// no per-call state, so one instance may be shared.
// Threads: every method may be called from any thread, also from several at once; each call
// blocks only for the system calls it makes (no waiting for a started program).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ql::platform {

class System {
 public:
  virtual ~System() = default;

  // Starts `program` (an absolute path; the file itself, no shell and no PATH search) with
  // `args` as its arguments after argv[0], and returns at once without waiting for it. The new
  // process inherits no descriptor of this program beyond standard input, output and error.
  // The error is the system's text for the failure ("<message> (os error N)").
  virtual std::expected<pid_t, std::string> start_process(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args) = 0;

  // The per-user private folder for downloaded files: created with mode 0700 when missing.
  // Fails with a text when the folder (or the program's folder that holds it) is a symbolic
  // link, not a directory, not owned by the user, or writable by group or others; nothing is
  // changed in such a folder.
  virtual std::expected<std::filesystem::path, std::string> private_folder() = 0;
};

// The real backend of this platform (POSIX: posix_spawn and an XDG cache folder).
std::unique_ptr<System> make_system();

}  // namespace ql::platform
