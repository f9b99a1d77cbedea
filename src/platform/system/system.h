// Operating-system services that the updater needs: a private folder for downloaded files, held
// open while it is used, and the start of a program from one of its files.
//
// Ownership: a `System` is owned by whoever made it (`make_system` gives a fresh one); it keeps
// no per-call state, so one instance may be shared. A `PrivateFolder` owns its open folder and a
// `PrivateFile` its open file; a file keeps what it needs of its folder, so either may outlive
// the other.
// Threads: `System` methods may be called from any thread, also from several at once. A
// `PrivateFolder` and its files are used by one thread at a time (the update thread). Every call
// blocks only for the system calls it makes: nothing waits for another process, and opening a
// name never waits for a writer or reader (a FIFO fails at once).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ql::platform {

// An open file of the private folder. It stays the same file for as long as it is open, whatever
// happens to its name afterwards: the bytes read or written through it are the bytes that
// `System::start_program` starts.
class PrivateFile {
 public:
  virtual ~PrivateFile() = default;

  // Reads the next bytes into `into`; 0 at the end of the file. The error is the I/O error's
  // text ("<message> (os error N)").
  virtual std::expected<std::size_t, std::string> read(std::span<unsigned char> into) = 0;

  // Writes all of `bytes` after what was written before (a write the system interrupted is
  // repeated). The error is the I/O error's text, or "failed to write whole buffer" when the
  // system accepts no bytes.
  virtual std::expected<void, std::string> write(std::span<const unsigned char> bytes) = 0;
};

// The user's private folder for downloaded files, checked once and then held open: every name is
// looked up inside the folder that was checked, never again through its path.
class PrivateFolder {
 public:
  virtual ~PrivateFolder() = default;

  // The folder's path when it was checked; for showing only.
  virtual const std::filesystem::path& path() const = 0;

  // Opens the existing file `name` for reading. Fails with a text when it is missing, a symbolic
  // link, anything but a regular file, or another user's.
  virtual std::expected<std::unique_ptr<PrivateFile>, std::string> open_file(
      const std::string& name) = 0;

  // Opens `name` for writing: a new regular file with mode 0700, or the user's regular file of
  // that name emptied and given mode 0700. A symbolic link fails with the system's text
  // (os error 40) and anything else that is not a regular file with
  // "<path> is not a regular file"; neither is changed.
  virtual std::expected<std::unique_ptr<PrivateFile>, std::string> create_file(
      const std::string& name) = 0;

  // Removes the entry `name`; a failure is ignored.
  virtual void remove_file(const std::string& name) = 0;
};

class System {
 public:
  virtual ~System() = default;

  // Checks and opens the per-user private folder, creating what is missing with mode 0700.
  // Fails with a text, changing nothing in it, when the folder or one of the folders that hold
  // it can be changed by another user: a folder that is a symbolic link, not a directory, not
  // owned by the user (or root, above the program's own folders), or writable by group or
  // others unless it is sticky.
  virtual std::expected<std::unique_ptr<PrivateFolder>, std::string> private_folder() = 0;

  // Starts the program in `file` (a file of `private_folder`; exactly that file, whatever its
  // name points at by now) with `args` after argv[0], no shell and no PATH search, and returns at
  // once without waiting for it. The file is first closed for writing and made runnable by the
  // user (mode 0700). The new process inherits no descriptor of this program beyond standard
  // input, output and error (a script's interpreter also gets the script it runs). The error is
  // the system's text for the failure ("<message> (os error N)").
  virtual std::expected<pid_t, std::string> start_program(PrivateFile& file,
                                                          const std::vector<std::string>& args) = 0;
};

// The real backend of this build (the build links one file that defines it, such as
// posix/system_factory_posix.cpp: an XDG cache folder, fork and fexecve).
std::unique_ptr<System> make_system();

}  // namespace ql::platform
