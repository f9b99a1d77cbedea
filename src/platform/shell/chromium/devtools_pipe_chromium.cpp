/*
 * Starts the browser with its DevTools protocol on two pipes, sends it NUL-terminated JSON
 * commands and routes the replies and events back. `launch` builds the pipes and spawns the child.
 * The constructor starts a reader thread that splits the reply stream on NUL bytes and passes each
 * message to `dispatch`. `send` numbers each command under `write_lock_` and parks its reply
 * handler in `pending_` under `pending_lock_`, and `dispatch` takes it out again. When the stream
 * ends, every parked handler fails, and `on_closed_` runs unless the destructor caused the end.
 */
#include "platform/shell/chromium/devtools_pipe_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "common/fd.h"
#include "common/os_error.h"

extern char** environ;

namespace ql::platform::chromium {

namespace {

using common::UniqueFd;

// A close-on-exec pipe whose ends sit above the descriptors a child gets dup'ed onto, so the
// dup2 in the child never meets its own source.
std::expected<std::pair<UniqueFd, UniqueFd>, std::string> high_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return std::unexpected("pipe: " + common::os_error_text(errno));
  UniqueFd r(ends[0]), w(ends[1]);
  // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above 10. The originals `r` and `w`
  // close when they leave scope, so only the high copies remain.
  UniqueFd high_r(::fcntl(r.get(), F_DUPFD_CLOEXEC, 10));
  UniqueFd high_w(::fcntl(w.get(), F_DUPFD_CLOEXEC, 10));
  if (!high_r.valid() || !high_w.valid())
    return std::unexpected("fcntl: " + common::os_error_text(errno));
  return std::pair{std::move(high_r), std::move(high_w)};
}

// Retries partial writes and EINTR. Any other error returns false with errno left set, which
// `send` reads for its message.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::unique_ptr<DevtoolsPipe>, std::string> DevtoolsPipe::launch(
    const BrowserLaunch& launch, EventHandler on_event, std::function<void()> on_closed) {
  auto commands = high_pipe();  // we write, the browser reads on 3
  if (!commands) return std::unexpected(commands.error());
  UniqueFd command_read = std::move(commands->first), command_write = std::move(commands->second);
  auto replies = high_pipe();  // the browser writes on 4, we read
  if (!replies) return std::unexpected(replies.error());
  UniqueFd reply_read = std::move(replies->first), reply_write = std::move(replies->second);
  // Writing to a browser that went away must fail with EPIPE, not end the program.
  ::signal(SIGPIPE, SIG_IGN);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard input, output and error go to /dev/null, so the browser never writes onto
  // the program's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The dup2 copies on 3 and 4 lose close-on-exec, so they survive exec. The high originals still
  // close at exec.
  posix_spawn_file_actions_adddup2(&actions, command_read.get(), 3);
  posix_spawn_file_actions_adddup2(&actions, reply_write.get(), 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and every signal at its default action, so the
  // SIGPIPE ignore set above is not inherited.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.executable.c_str()));
  for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // Copies the environment, minus any entry that a `launch.env` entry replaces. For example,
  // "PATH=/bin" has the name "PATH=", and an extra "PATH=/opt" starts with that name, so the
  // original is dropped. An entry without '=' gives npos + 1 = 0 and an empty name, so it is
  // dropped whenever `launch.env` is non-empty.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& extra : launch.env) replaced = replaced || extra.starts_with(name);
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const std::string& extra : launch.env) env_text.push_back(extra);
  std::vector<char*> envp;
  // These pointers point into `env_text`, which must not grow after this point.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, launch.executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) return std::unexpected(launch.executable + ": " + common::os_error_text(rc));

  // The child's ends `command_read` and `reply_write` close when this returns. After that, only
  // the browser holds them, and the reader sees end of stream once it exits.
  return std::unique_ptr<DevtoolsPipe>(new DevtoolsPipe(pid, std::move(command_write),
                                                        std::move(reply_read), std::move(on_event),
                                                        std::move(on_closed)));
}

DevtoolsPipe::DevtoolsPipe(pid_t pid, UniqueFd to_browser, UniqueFd from_browser,
                           EventHandler on_event, std::function<void()> on_closed)
    : pid_(pid),
      to_browser_(std::move(to_browser)),
      from_browser_(std::move(from_browser)),
      on_event_(std::move(on_event)),
      on_closed_(std::move(on_closed)) {
  // If the wake pipe cannot be made, the reader polls only the browser's pipe, and shutdown waits
  // for the browser to close its end.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
  }
  reader_ = std::thread([this] { read_loop(); });
}

DevtoolsPipe::~DevtoolsPipe() {
  {
    std::lock_guard g(write_lock_);
    to_browser_.reset();  // the browser sees its command pipe close and exits
  }
  if (wake_write_.valid()) {
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  // Checks up to 200 times, 10 ms apart (about two seconds). On the last round, the child is
  // killed and reaped with a blocking wait.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) != 0) break;
    if (i == 199) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::usleep(10000);
  }
}

void DevtoolsPipe::send(std::string_view method, common::Json params, std::string_view session_id,
                        ReplyHandler on_reply) {
  std::string failure;
  {
    std::lock_guard g(write_lock_);
    // Ids are assigned under `write_lock_`, so they reach the pipe in increasing order.
    const std::int64_t id = next_id_++;
    common::Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session_id.empty()) message["sessionId"] = session_id;
    std::string text = common::to_json_text(message);
    // The NUL byte ends each message on the pipe, and the reader splits on the same byte.
    text.push_back('\0');
    {
      std::lock_guard p(pending_lock_);
      // The reader sets `closed_` under this lock. Checking it here means no handler is parked
      // after the reader has swapped `pending_` out, since such a handler would never be called.
      if (closed_ || !to_browser_.valid()) {
        failure = "the browser is gone";
      } else if (on_reply) {
        pending_.emplace(id, on_reply);
      }
    }
    // If the erase finds nothing while a handler exists, the reader has already failed it, so
    // `on_reply` is cleared to avoid a second call.
    if (failure.empty() && !write_all(to_browser_.get(), text.data(), text.size())) {
      std::lock_guard p(pending_lock_);
      // When the reader already failed the command (the pipe closed), it answered it.
      if (pending_.erase(id) == 1 || !on_reply)
        failure = "write to the browser: " + common::os_error_text(errno);
      else
        on_reply = nullptr;
    }
  }
  // Handlers run without our locks, so they may send again.
  if (!failure.empty() && on_reply) on_reply(std::unexpected(std::move(failure)));
}

CallResult DevtoolsPipe::call(std::string_view method, common::Json params,
                              std::string_view session_id, std::chrono::milliseconds timeout) {
  // The promise is shared with the handler. A reply arriving after the timeout then sets a live
  // promise, and the handler stays in `pending_` until a reply or close.
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  send(method, std::move(params), session_id,
       [promise](CallResult r) { promise->set_value(std::move(r)); });
  if (future.wait_for(timeout) != std::future_status::ready) {
    return std::unexpected(std::string(method) + ": no reply from the browser");
  }
  return future.get();
}

void DevtoolsPipe::read_loop() {
  std::string buffer;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    pollfd fds[2] = {{from_browser_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    // A timeout of -1 waits without limit. Only the browser's data, its hang-up or the wake byte
    // ends the wait.
    const int n = ::poll(fds, wake_read_.valid() ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wake_read_.valid() && (fds[1].revents & POLLIN)) break;  // shutting down
    // POLLHUP and POLLERR fall through to read, which then returns 0 or an error and ends the
    // loop.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::read(from_browser_.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The search starts at the old size, because bytes already held contained no NUL. For example,
    // leftover "ab" plus the chunk "c\0d" finds the NUL at 3 and dispatches "abc". `begin` becomes
    // 4, and the erase leaves "d".
    std::size_t start = buffer.size();
    buffer.append(chunk.data(), static_cast<std::size_t>(got));
    std::size_t begin = 0;
    for (std::size_t end = buffer.find('\0', start); end != std::string::npos;
         end = buffer.find('\0', begin)) {
      dispatch(std::string_view(buffer).substr(begin, end - begin));
      begin = end + 1;
    }
    buffer.erase(0, begin);
  }

  std::map<std::int64_t, ReplyHandler> orphans;
  bool shutting_down;
  {
    std::lock_guard p(pending_lock_);
    closed_ = true;
    orphans.swap(pending_);
  }
  {
    std::lock_guard g(write_lock_);
    // A reset `to_browser_` means the destructor ended the stream, so `on_closed_` is not called.
    shutting_down = !to_browser_.valid();
  }
  // Orphaned handlers run outside both locks, so they may call `send`, which then fails at once
  // because `closed_` is set.
  for (auto& [id, handler] : orphans) handler(std::unexpected(std::string("the browser is gone")));
  if (!shutting_down && on_closed_) on_closed_();
}

void DevtoolsPipe::dispatch(std::string_view text) {
  // Parsing with exceptions off yields a discarded value for malformed text, which is dropped.
  common::Json message = common::Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  auto id = message.find("id");
  // A message without an id is an event, not a reply.
  if (id == message.end()) {
    if (on_event_) on_event_(message);
    return;
  }
  if (!id->is_number_integer()) return;
  ReplyHandler handler;
  {
    std::lock_guard p(pending_lock_);
    auto it = pending_.find(id->get<std::int64_t>());
    // A reply whose id has no parked handler is dropped, for example a command sent without
    // `on_reply`.
    if (it == pending_.end()) return;
    handler = std::move(it->second);
    pending_.erase(it);
  }
  auto error = message.find("error");
  if (error != message.end()) {
    // The protocol's error message is used when present. Otherwise the text is the plain word
    // "error".
    std::string text = error->is_object() ? error->value("message", std::string("error")) : "error";
    handler(std::unexpected(std::move(text)));
    return;
  }
  auto result = message.find("result");
  // A reply without "result" is answered with an empty object.
  handler(result != message.end() ? std::move(*result) : common::Json::object());
}

}  // namespace ql::platform::chromium
