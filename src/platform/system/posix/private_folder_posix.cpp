#include "platform/system/posix/private_folder_posix.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/env.h"
#include "common/os_error.h"

namespace ql::platform::posix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAppFolder = "quillory-chats";
constexpr const char* kUpdatesFolder = "updates";

// Opens a folder for use as the base of *at calls only: needs no read permission on it.
constexpr int kFolderLookup = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::optional<fs::path> absolute_env_path(const char* name) {
  if (auto value = common::env_var(name); value && !value->empty() && (*value)[0] == '/') {
    return fs::path(*value);
  }
  return std::nullopt;
}

// The user's home folder: $HOME when it is an absolute path, else the account's entry.
std::optional<fs::path> home_folder() {
  if (auto home = absolute_env_path("HOME")) return home;
  passwd entry{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &entry, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// The user's cache folder: $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
std::optional<fs::path> cache_home() {
  if (auto xdg = absolute_env_path("XDG_CACHE_HOME")) return xdg;
  if (auto home = home_folder()) return *home / ".cache";
  return std::nullopt;
}

std::optional<fs::path> real_path(const fs::path& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return fs::path(resolved);
}

// `path` with its longest existing beginning resolved (no links, "." or ".." left there) and the
// missing rest appended as written.
std::expected<fs::path, std::string> resolve_existing_part(const fs::path& path) {
  fs::path existing = path.lexically_normal();
  if (!existing.has_filename() && existing.has_parent_path()) existing = existing.parent_path();
  fs::path rest;
  for (;;) {
    if (auto real = real_path(existing)) return rest.empty() ? *real : *real / rest;
    if (errno != ENOENT || existing == existing.root_path()) {
      return std::unexpected("cache folder " + path.string() + ": " + common::last_os_error_text());
    }
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
}

bool is_within(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
         folder.end();
}

// Only the user (and root) can change a folder that root or the user owns and that group and
// others cannot write; a sticky folder lets others add entries but not move or remove ours.
std::expected<void, std::string> check_cache_folder(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected("cache folder " + shown.string() + ": " + common::last_os_error_text());
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected("cache folder " + shown.string() + " belongs to another user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return std::unexpected("cache folder " + shown.string() + " is writable by other users");
  }
  return {};
}

// Opens the folder `name` inside `parent_fd` without following a link, making it with mode
// 0700 when it is missing. The error is the system's text.
std::expected<UniqueFd, std::string> open_or_make_folder(int parent_fd, const char* name) {
  UniqueFd folder(::openat(parent_fd, name, kFolderLookup));
  if (!folder.valid() && errno == ENOENT) {
    if (::mkdirat(parent_fd, name, 0700) == 0) {
      // The umask may have taken bits that the user needs.
      ::fchmodat(parent_fd, name, 0700, AT_SYMLINK_NOFOLLOW);
    } else if (errno != EEXIST) {
      return std::unexpected(common::last_os_error_text());
    }
    folder.reset(::openat(parent_fd, name, kFolderLookup));
  }
  if (!folder.valid()) return std::unexpected(common::last_os_error_text());
  return folder;
}

// Opens `path` (absolute, resolved) one folder at a time from the root without following links,
// making missing folders, and checks every folder within `checked_from`.
std::expected<UniqueFd, std::string> open_checked_path(const fs::path& path,
                                                       const fs::path& checked_from) {
  fs::path at = path.root_path();
  UniqueFd folder(::open(at.c_str(), kFolderLookup));
  if (!folder.valid()) {
    return std::unexpected("cache folder " + at.string() + ": " + common::last_os_error_text());
  }
  const fs::path below_root = path.relative_path();
  auto part = below_root.begin();
  for (;;) {
    if (is_within(at, checked_from)) {
      if (auto checked = check_cache_folder(folder.get(), at); !checked) {
        return std::unexpected(checked.error());
      }
    }
    while (part != below_root.end() && part->empty()) ++part;
    if (part == below_root.end()) return folder;
    at /= *part;
    auto next = open_or_make_folder(folder.get(), part->c_str());
    if (!next) return std::unexpected("cache folder " + at.string() + ": " + next.error());
    folder = std::move(*next);
    ++part;
  }
}

// Opens (creating when missing) the program's folder `name` inside `parent_fd` without following
// a symbolic link, and checks that only the user can change it.
std::expected<UniqueFd, std::string> open_private_child(int parent_fd, const char* name,
                                                        const fs::path& shown) {
  auto fd = open_or_make_folder(parent_fd, name);
  if (!fd) return std::unexpected("private folder " + shown.string() + ": " + fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected("private folder " + shown.string() + ": " +
                           common::last_os_error_text());
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected("private folder " + shown.string() + " belongs to another user");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected("private folder " + shown.string() + " is writable by other users");
  }
  return fd;
}

std::string not_regular_text(const fs::path& shown) {
  return shown.string() + " is not a regular file";
}

// Accepts only the user's regular file behind `fd`.
std::expected<void, std::string> check_own_regular_file(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(common::last_os_error_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_text(shown));
  if (st.st_uid != ::geteuid()) return std::unexpected(shown.string() + " belongs to another user");
  return {};
}

class PosixPrivateFolder final : public PrivateFolder {
 public:
  PosixPrivateFolder(UniqueFd folder, fs::path shown)
      : folder_(std::make_shared<const UniqueFd>(std::move(folder))), shown_(std::move(shown)) {}

  const fs::path& path() const override { return shown_; }

  std::expected<std::unique_ptr<PrivateFile>, std::string> open_file(
      const std::string& name) override {
    const fs::path shown = shown_ / name;
    // O_NONBLOCK: a FIFO under that name must not hold the open; regular files ignore it.
    UniqueFd file(
        ::openat(folder_->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return std::unexpected(common::last_os_error_text());
    if (auto checked = check_own_regular_file(file.get(), shown); !checked) {
      return std::unexpected(checked.error());
    }
    return std::make_unique<PosixPrivateFile>(folder_, name, shown, std::move(file), false);
  }

  std::expected<std::unique_ptr<PrivateFile>, std::string> create_file(
      const std::string& name) override {
    const fs::path shown = shown_ / name;
    // Not truncated by the open itself: only once the open file has proved to be the user's
    // regular file. O_NONBLOCK keeps a FIFO without a reader from holding the open (ENXIO).
    UniqueFd file(::openat(folder_->get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0700));
    if (!file.valid()) {
      if (errno == ENXIO || errno == EISDIR) return std::unexpected(not_regular_text(shown));
      return std::unexpected(common::last_os_error_text());
    }
    if (auto checked = check_own_regular_file(file.get(), shown); !checked) {
      return std::unexpected(checked.error());
    }
    // The file may be older than this run; the installer must be runnable by the user alone.
    if (::fchmod(file.get(), 0700) != 0 || ::ftruncate(file.get(), 0) != 0) {
      return std::unexpected(common::last_os_error_text());
    }
    return std::make_unique<PosixPrivateFile>(folder_, name, shown, std::move(file), true);
  }

  void remove_file(const std::string& name) override {
    (void)::unlinkat(folder_->get(), name.c_str(), 0);
  }

 private:
  std::shared_ptr<const UniqueFd> folder_;
  fs::path shown_;
};

}  // namespace

PosixPrivateFile::PosixPrivateFile(std::shared_ptr<const UniqueFd> folder, std::string name,
                                   fs::path shown, UniqueFd file, bool for_writing)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      shown_(std::move(shown)),
      file_(std::move(file)),
      for_writing_(for_writing) {}

std::expected<std::size_t, std::string> PosixPrivateFile::read(std::span<unsigned char> into) {
  for (;;) {
    const ssize_t n = ::read(file_.get(), into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(common::last_os_error_text());
  }
}

std::expected<void, std::string> PosixPrivateFile::write(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::last_os_error_text());
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<int, std::string> PosixPrivateFile::runnable_descriptor() {
  if (for_writing_) {
    struct stat written {};
    if (::fstat(file_.get(), &written) != 0) return std::unexpected(common::last_os_error_text());
    UniqueFd reading(
        ::openat(folder_->get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!reading.valid()) return std::unexpected(common::last_os_error_text());
    struct stat st {};
    if (::fstat(reading.get(), &st) != 0) return std::unexpected(common::last_os_error_text());
    if (st.st_dev != written.st_dev || st.st_ino != written.st_ino) {
      return std::unexpected(shown_.string() + " was replaced after it was written");
    }
    file_ = std::move(reading);
    for_writing_ = false;
  }
  if (::fchmod(file_.get(), 0700) != 0) return std::unexpected(common::last_os_error_text());
  return file_.get();
}

std::expected<std::unique_ptr<PrivateFolder>, std::string> open_posix_private_folder() {
  auto cache = cache_home();
  if (!cache) return std::unexpected(std::string("no home folder for the private folder"));
  auto resolved = resolve_existing_part(*cache);
  if (!resolved) return std::unexpected(resolved.error());
  // Folders above the home folder are the system's; a cache elsewhere is checked up to the root.
  fs::path checked_from = resolved->root_path();
  if (auto home = home_folder()) {
    if (auto real_home = real_path(*home); real_home && is_within(*resolved, *real_home)) {
      checked_from = *real_home;
    }
  }
  auto cache_fd = open_checked_path(*resolved, checked_from);
  if (!cache_fd) return std::unexpected(cache_fd.error());
  const fs::path app_path = *resolved / kAppFolder;
  auto app_fd = open_private_child(cache_fd->get(), kAppFolder, app_path);
  if (!app_fd) return std::unexpected(app_fd.error());
  const fs::path updates_path = app_path / kUpdatesFolder;
  auto updates_fd = open_private_child(app_fd->get(), kUpdatesFolder, updates_path);
  if (!updates_fd) return std::unexpected(updates_fd.error());
  return std::make_unique<PosixPrivateFolder>(std::move(*updates_fd), updates_path);
}

}  // namespace ql::platform::posix
