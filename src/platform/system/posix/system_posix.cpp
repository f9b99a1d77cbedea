#include "platform/system/posix/system_posix.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <utility>

#include "common/os_error.h"
#include "platform/system/posix/private_folder_posix.h"
#include "common/fd.h"

extern char** environ;

namespace ql::platform::posix {
namespace {

namespace fs = std::filesystem;

// Blocks every signal of the calling thread while it lives, so that no handler of this program
// runs in a child between fork and exec.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// The child's part between fork and exec: async-signal-safe calls only.

// Closes the descriptors `first` to `last`, both included.
void close_between(unsigned first, unsigned last, unsigned open_max) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  // Kernels without close_range: one by one, up to the descriptor limit.
  for (unsigned fd = first; fd <= last && fd < open_max; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void exec_in_child(int file_fd, int report_fd, char* const* argv, char* const* env,
                                unsigned open_max) {
  // Everything from 3 up goes, except the file to start and the report pipe.
  unsigned next = 3;
  for (const int keep : {std::min(file_fd, report_fd), std::max(file_fd, report_fd)}) {
    if (keep < 0 || static_cast<unsigned>(keep) < next) continue;
    close_between(next, static_cast<unsigned>(keep) - 1, open_max);
    next = static_cast<unsigned>(keep) + 1;
  }
  close_between(next, ~0U, open_max);

  // The new program starts with default signal handling and an empty mask.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (sig == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      ::sigaction(sig, &default_action, nullptr);
    }
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  ::fexecve(file_fd, argv, env);
  if (errno == ENOENT) {
    // A script: its interpreter reads it through /dev/fd/N, so that descriptor must stay open.
    ::fcntl(file_fd, F_SETFD, 0);
    ::fexecve(file_fd, argv, env);
  }
  const int error = errno;
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

unsigned open_max() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, 1u << 20));
}

class PosixSystem final : public System {
 public:
  std::expected<std::unique_ptr<PrivateFolder>, std::string> private_folder() override {
    return open_posix_private_folder();
  }

  std::expected<pid_t, std::string> start_program(PrivateFile& file,
                                                  const std::vector<std::string>& args) override {
    auto& own = dynamic_cast<PosixPrivateFile&>(file);
    auto file_fd = own.runnable_descriptor();
    if (!file_fd) return std::unexpected(file_fd.error());

    std::vector<std::string> texts;
    texts.reserve(args.size() + 1);
    texts.push_back(own.shown_path().string());
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    char** env = environ;
    const unsigned max_fd = open_max();

    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(common::last_os_error_text());
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    pid_t pid = -1;
    int fork_error = 0;
    {
      AllSignalsBlocked blocked;
      pid = ::fork();
      if (pid == 0) exec_in_child(*file_fd, report_write.get(), argv.data(), env, max_fd);
      fork_error = errno;
    }
    if (pid < 0) return std::unexpected(common::os_error_text(fork_error));
    report_write.reset();

    int child_error = 0;
    ssize_t n = 0;
    do {
      n = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      return std::unexpected(common::os_error_text(child_error));
    }
    return pid;
  }
};

}  // namespace

std::unique_ptr<System> make_posix_system() { return std::make_unique<PosixSystem>(); }

}  // namespace ql::platform::posix
