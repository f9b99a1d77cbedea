#include "platform/system/posix/system_posix.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "common/env.h"
#include "common/os_error.h"

extern char** environ;

namespace ql::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAppFolder = "quillory-chats";
constexpr const char* kUpdatesFolder = "updates";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The user's cache directory: $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
std::optional<fs::path> cache_home() {
  if (auto xdg = common::env_var("XDG_CACHE_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    return fs::path(*xdg);
  }
  if (auto home = common::env_var("HOME"); home && !home->empty() && (*home)[0] == '/') {
    return fs::path(*home) / ".cache";
  }
  passwd entry{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &entry, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir) / ".cache";
  }
  return std::nullopt;
}

// Creates `path` and its missing parents with mode 0700 (the user's own cache directory is
// trusted as it is when it exists).
std::expected<void, std::string> make_dirs(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT || !path.has_parent_path() || path.parent_path() == path) {
    return std::unexpected(common::last_os_error_text());
  }
  if (auto parent = make_dirs(path.parent_path()); !parent) return parent;
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(common::last_os_error_text());
}

// Opens (creating when missing) the folder `name` inside `parent_fd` without following a
// symbolic link, and checks that only the user can change it.
std::expected<Fd, std::string> open_private_child(int parent_fd, const char* name,
                                                  const fs::path& shown) {
  const bool created = ::mkdirat(parent_fd, name, 0700) == 0;
  if (!created && errno != EEXIST) {
    return std::unexpected("private folder " + shown.string() + ": " + common::last_os_error_text());
  }
  Fd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected("private folder " + shown.string() + ": " + common::last_os_error_text());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected("private folder " + shown.string() + ": " + common::last_os_error_text());
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected("private folder " + shown.string() + " belongs to another user");
  }
  // A folder made just now may have lost owner bits to the umask; give it exactly 0700.
  if (created && ::fchmod(fd.get(), 0700) != 0) {
    return std::unexpected("private folder " + shown.string() + ": " + common::last_os_error_text());
  }
  if (!created && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected("private folder " + shown.string() +
                           " is writable by other users");
  }
  return fd;
}

class PosixSystem final : public System {
 public:
  std::expected<pid_t, std::string> start_process(const fs::path& program,
                                                  const std::vector<std::string>& args) override {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    std::vector<std::string> arg_copies = args;
    for (auto& arg : arg_copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    // Whatever descriptors other parts of the program left inheritable (the single-instance
    // socket among them) must not reach the new process.
    int rc = posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
    if (rc != 0) return std::unexpected(common::os_error_text(rc));
    // The new program starts with normal signal handling, not with this process's mask.
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(setup.attr(), &empty_mask);
    posix_spawnattr_setsigdefault(setup.attr(), &defaults);
    posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    rc = ::posix_spawn(&pid, program_text.c_str(), setup.actions(), setup.attr(), argv.data(),
                       environ);
    if (rc != 0) return std::unexpected(common::os_error_text(rc));
    return pid;
  }

  std::expected<fs::path, std::string> private_folder() override {
    auto home = cache_home();
    if (!home) return std::unexpected(std::string("no home folder for the private folder"));
    if (auto made = make_dirs(*home); !made) {
      return std::unexpected("cache folder " + home->string() + ": " + made.error());
    }
    Fd home_fd(::open(home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home_fd.valid()) {
      return std::unexpected("cache folder " + home->string() + ": " +
                             common::last_os_error_text());
    }
    const fs::path app_path = *home / kAppFolder;
    auto app_fd = open_private_child(home_fd.get(), kAppFolder, app_path);
    if (!app_fd) return std::unexpected(app_fd.error());
    const fs::path updates_path = app_path / kUpdatesFolder;
    auto updates_fd = open_private_child(app_fd->get(), kUpdatesFolder, updates_path);
    if (!updates_fd) return std::unexpected(updates_fd.error());
    return updates_path;
  }
};

}  // namespace

std::unique_ptr<System> make_posix_system() { return std::make_unique<PosixSystem>(); }

}  // namespace ql::platform
