// The POSIX private folder: "quillory-chats/updates" in the user's XDG cache folder
// ($XDG_CACHE_HOME when absolute, else ~/.cache). The path is resolved once, then opened one
// folder at a time from the root without following links, and every folder from the home folder
// down (from the root when the cache is elsewhere) is checked the way ssh checks the folders of
// its files. The last folder stays open as a directory descriptor, and every file is opened
// relative to it with O_NOFOLLOW and checked with fstat on the open file.
//
// Threads: like `PrivateFolder`, one thread at a time. Needs only the C library (Linux: O_PATH).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/fd.h"
#include "platform/system/system.h"

namespace ql::platform::posix {

using common::UniqueFd;

class PosixPrivateFile final : public PrivateFile {
 public:
  PosixPrivateFile(std::shared_ptr<const UniqueFd> folder, std::string name,
                   std::filesystem::path shown, UniqueFd file, bool for_writing);

  std::expected<std::size_t, std::string> read(std::span<unsigned char> into) override;
  std::expected<void, std::string> write(std::span<const unsigned char> bytes) override;

  // A descriptor of this very file that is open for reading only, with the file's mode set to
  // 0700. A file open for writing is opened again by its name inside the held folder, accepted
  // only when that is still the same file (device and inode), and its writing descriptor is
  // closed, since a file open for writing cannot be started. Stays owned by this object.
  std::expected<int, std::string> runnable_descriptor();
  const std::filesystem::path& shown_path() const { return shown_; }

 private:
  std::shared_ptr<const UniqueFd> folder_;
  std::string name_;
  std::filesystem::path shown_;
  UniqueFd file_;
  bool for_writing_;
};

// Resolves, creates, checks and opens the private folder (see the top of this file).
std::expected<std::unique_ptr<PrivateFolder>, std::string> open_posix_private_folder();

}  // namespace ql::platform::posix
