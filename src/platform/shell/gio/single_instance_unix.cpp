// Single instance: flock for the primary role, a Unix stream socket for the hand-over, GLib
// fd sources (gio/glib, package libglib2.0-dev) to serve it from the main loop.
//
// Hand-over message, native byte order (both ends are this program on this machine):
//   "QLSI" | u32 payload size | u32 cwd size | cwd | u32 argc | (u32 size | bytes) * argc
// answered by the single byte 'K' once the primary has read it whole.
#include "platform/shell/gio/single_instance_unix.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "common/env.h"
#include "common/fd.h"
#include "common/os_error.h"
#include "common/random_hex.h"
#include "platform/shell/gio/xdg_dirs.h"

namespace ql::platform::gio {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMagic[4] = {'Q', 'L', 'S', 'I'};
constexpr char kAck = 'K';
constexpr std::size_t kHeaderSize = 8;
// A whole hand-over message, header included, is at most this long: a second start only needs
// to say that it happened, so a longer command line is cut (see `encode_handover`).
constexpr std::size_t kMaxMessage = 64u << 10;
constexpr std::uint32_t kMaxPayload = kMaxMessage - kHeaderSize;
// Peers served at once; a further one pushes out the one that has waited longest.
constexpr std::size_t kMaxPeers = 16;
constexpr int kAcceptsPerWakeup = 32;
// A peer that connects and never finishes its message is dropped after this long.
constexpr guint kPeerTimeoutMs = 10000;
// Out of descriptors (or memory), `accept` fails while the connection stays queued: stop
// listening for a while instead of waking up for it again and again.
constexpr guint kAcceptPauseMs = 100;
constexpr guint kMaxAcceptPauseMs = 1600;
constexpr auto kRetryPause = std::chrono::milliseconds(20);
constexpr std::size_t kKeyBytes = 16;

using common::UniqueFd;

void put_u32(std::string& out, std::uint32_t value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

bool take_u32(std::string_view& in, std::uint32_t& value) {
  if (in.size() < sizeof value) return false;
  std::memcpy(&value, in.data(), sizeof value);
  in.remove_prefix(sizeof value);
  return true;
}

bool take_text(std::string_view& in, std::string& text) {
  std::uint32_t size = 0;
  if (!take_u32(in, size) || in.size() < size) return false;
  text.assign(in.data(), size);
  in.remove_prefix(size);
  return true;
}

std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd) {
  // What does not fit is left out: a working folder longer than the room there is, and the
  // arguments from the first one that no longer fits. The primary learns of the start either way.
  std::size_t room = kMaxPayload - 2 * sizeof(std::uint32_t);
  const std::string& kept_cwd = cwd.size() <= room ? cwd : std::string();
  room -= kept_cwd.size();
  std::size_t argc = 0;
  for (const std::string& arg : args) {
    if (arg.size() + sizeof(std::uint32_t) > room) break;
    room -= arg.size() + sizeof(std::uint32_t);
    ++argc;
  }
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(kept_cwd.size()));
  payload += kept_cwd;
  put_u32(payload, static_cast<std::uint32_t>(argc));
  for (std::size_t i = 0; i < argc; ++i) {
    put_u32(payload, static_cast<std::uint32_t>(args[i].size()));
    payload += args[i];
  }
  std::string message(kMagic, sizeof kMagic);
  put_u32(message, static_cast<std::uint32_t>(payload.size()));
  return message + payload;
}

bool decode_payload(std::string_view in, std::vector<std::string>& args, std::string& cwd) {
  std::uint32_t argc = 0;
  if (!take_text(in, cwd) || !take_u32(in, argc)) return false;
  // Each argument needs at least its size field, which bounds `argc` by what is there.
  if (argc > in.size() / sizeof(std::uint32_t)) return false;
  args.resize(argc);
  for (std::string& arg : args) {
    if (!take_text(in, arg)) return false;
  }
  return in.empty();
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

enum class Handover { kAcknowledged, kNoPrimary, kNoAnswer };

// One attempt to give this start to a listening primary.
std::expected<Handover, std::string> try_handover(const std::string& socket_path,
                                                  const std::string& message,
                                                  Clock::time_point deadline) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return std::unexpected("socket path too long");
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(common::last_os_error_text());
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // No socket yet, or one left by a crashed run: the lock holder is still starting.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EINTR) return Handover::kNoPrimary;
    return std::unexpected(socket_path + ": " + common::last_os_error_text());
  }
  const int timeout_ms = std::max(remaining_ms(deadline), 1);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Handover::kNoAnswer;
    if (n < 0) return Handover::kNoPrimary;  // the primary went away mid-message
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    pollfd pfd{fd.get(), POLLIN, 0};
    const int ready = poll(&pfd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(common::last_os_error_text());
    if (ready == 0) return Handover::kNoAnswer;
    char reply = 0;
    const ssize_t n = recv(fd.get(), &reply, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && reply == kAck ? Handover::kAcknowledged : Handover::kNoPrimary;
  }
}

bool is_private_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::unexpected<std::string> os_failure(const std::string& path) {
  return std::unexpected(path + ": " + common::last_os_error_text());
}

// Makes `dir` (one level) or takes it as it is, provided it is a folder of ours and not a link;
// closes it to others when it is open.
std::expected<void, std::string> own_private_dir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(dir);
  // Opened without following links, so a link planted by someone else is refused.
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return os_failure(dir);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return os_failure(dir);
  if (st.st_uid != geteuid()) return std::unexpected(dir + ": owned by another user");
  if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0700) != 0) return os_failure(dir);
  return {};
}

std::optional<std::string> read_key(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  char text[2 * kKeyBytes + 1] = {};
  const ssize_t n = read(fd.get(), text, sizeof text);
  if (n != static_cast<ssize_t>(2 * kKeyBytes)) return std::nullopt;
  const std::string key(text, 2 * kKeyBytes);
  if (key.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return key;
}

// The random key of this user's fallback folder, made once and kept in the user's state folder,
// where no other user can read or change it. Two first starts at once agree on the one that
// was written first.
std::expected<std::string, std::string> instance_key(const std::string& app_id) {
  auto state_home = xdg_user_dir("XDG_STATE_HOME", ".local/state");
  if (!state_home) return std::unexpected(state_home.error());
  // The state home and its parents are made as needed, closed to others like the XDG folders.
  for (std::size_t slash = state_home->find('/', 1);; slash = state_home->find('/', slash + 1)) {
    const std::string part = state_home->substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(part);
    if (slash == std::string::npos) break;
  }
  const std::string dir = *state_home + "/" + app_id;
  if (auto owned = own_private_dir(dir); !owned) return std::unexpected(owned.error());
  const std::string path = dir + "/instance-key";
  if (auto key = read_key(path)) return *key;

  auto made = common::random_hex(kKeyBytes);
  if (!made) return std::unexpected("random key: " + made.error());
  const std::string& key = *made;
  std::string temp = path + ".XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return os_failure(temp);
  const bool written =
      write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
      fsync(fd.get()) == 0;
  fd.reset();
  // A new key only where there is none; a broken one is replaced.
  const bool placed =
      written && (link(temp.c_str(), path.c_str()) == 0 ||
                  (errno == EEXIST && !read_key(path) && rename(temp.c_str(), path.c_str()) == 0));
  unlink(temp.c_str());
  if (auto kept = read_key(path)) return *kept;
  return std::unexpected(path + ": " + (placed ? "unreadable" : common::last_os_error_text()));
}

}  // namespace

std::expected<std::string, std::string> single_instance_dir(const std::string& app_id) {
  if (auto runtime = common::env_var("XDG_RUNTIME_DIR");
      runtime && !runtime->empty() && runtime->front() == '/') {
    struct stat st {};
    if (lstat(runtime->c_str(), &st) == 0 && is_private_dir(st)) return *runtime;
  }
  // A folder of our own in the shared temporary folder, under a name nobody else can know, so
  // nobody can take it first.
  std::string base = "/tmp";
  if (auto tmp = common::env_var("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/')
    base = *tmp;
  std::string dir = base + "/" + app_id + "-" + std::to_string(geteuid());
  // Without a home folder to keep the key in, the plain name is all there is.
  if (auto key = instance_key(app_id)) dir += "-" + *key;
  if (auto owned = own_private_dir(dir); !owned) return std::unexpected(owned.error());
  return dir;
}

// Everything the primary owns. Lives on the main thread; GLib sources point into it.
struct SingleInstance::State {
  struct Peer {
    State* owner = nullptr;
    std::uint64_t serial = 0;  // order of arrival
    UniqueFd fd;
    std::string received;
    guint io_source = 0;
    guint timeout_source = 0;
    ~Peer() {
      if (io_source != 0) g_source_remove(io_source);
      if (timeout_source != 0) g_source_remove(timeout_source);
    }
  };

  SecondInstanceHandler on_second_instance;
  std::string socket_path;
  UniqueFd lock_fd;  // holds the flock for as long as this primary lives
  UniqueFd listen_fd;
  guint listen_source = 0;
  guint resume_source = 0;    // listening again after `accept` ran out of descriptors
  guint accept_pause_ms = 0;  // the current pause; 0 while `accept` works
  std::map<int, std::unique_ptr<Peer>> peers;  // keyed on the peer's fd; at most kMaxPeers
  std::uint64_t next_serial = 0;

  ~State() {
    peers.clear();
    if (listen_source != 0) g_source_remove(listen_source);
    if (resume_source != 0) g_source_remove(resume_source);
    // Unlinked while the lock is still held, so it is never a newer primary's socket.
    if (listen_fd.get() >= 0) unlink(socket_path.c_str());
    listen_fd.reset();
    lock_fd.reset();
  }

  void listen_now() {
    listen_source = g_unix_fd_add(listen_fd.get(), G_IO_IN, &State::on_listen_ready, this);
  }

  static gboolean on_listen_ready(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<State*>(data);
    // A few at a time, so that a flood of connections leaves room for the rest of the loop.
    for (int taken = 0; taken < kAcceptsPerWakeup; ++taken) {
      UniqueFd peer_fd(accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (peer_fd.get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // nothing more queued
        // EMFILE, ENFILE, ENOBUFS, ENOMEM: the connection stays queued until we can take it.
        self->accept_pause_ms =
            std::clamp(self->accept_pause_ms * 2, kAcceptPauseMs, kMaxAcceptPauseMs);
        self->listen_source = 0;
        self->resume_source = g_timeout_add(self->accept_pause_ms, &State::on_resume, self);
        return G_SOURCE_REMOVE;
      }
      self->accept_pause_ms = 0;
      ucred cred{};
      socklen_t size = sizeof cred;
      if (getsockopt(peer_fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
          cred.uid != geteuid()) {
        continue;
      }
      if (self->peers.size() >= kMaxPeers) self->drop_longest_waiting();
      auto peer = std::make_unique<Peer>();
      peer->owner = self;
      peer->serial = self->next_serial++;
      const int key = peer_fd.get();
      peer->fd = std::move(peer_fd);
      Peer* raw = peer.get();
      self->peers[key] = std::move(peer);
      // A second start sends its message right after it connects: it is often here already.
      // Once it is handled, `self` may be gone (the handler may end this primary).
      if (read_from(raw) == G_SOURCE_REMOVE) return G_SOURCE_CONTINUE;
      raw->io_source = g_unix_fd_add(key, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                     &State::on_peer_ready, raw);
      raw->timeout_source = g_timeout_add(kPeerTimeoutMs, &State::on_peer_timeout, raw);
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_resume(gpointer data) {
    auto* self = static_cast<State*>(data);
    self->resume_source = 0;
    self->listen_now();
    return G_SOURCE_REMOVE;
  }

  void drop_longest_waiting() {
    auto oldest = std::min_element(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
      return a.second->serial < b.second->serial;
    });
    if (oldest != peers.end()) peers.erase(oldest);
  }

  static gboolean on_peer_timeout(gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    peer->timeout_source = 0;
    peer->owner->peers.erase(peer->fd.get());
    return G_SOURCE_REMOVE;
  }

  static gboolean on_peer_ready(gint, GIOCondition, gpointer data) {
    return read_from(static_cast<Peer*>(data));
  }

  // Reads what `peer` has sent so far; once its message is whole, acknowledges it and calls
  // the handler. G_SOURCE_REMOVE when the peer is done with (and freed).
  static gboolean read_from(Peer* peer) {
    State* self = peer->owner;
    const int fd = peer->fd.get();
    auto drop = [&] {
      peer->io_source = 0;  // a running source ends itself by returning G_SOURCE_REMOVE
      self->peers.erase(fd);
      return G_SOURCE_REMOVE;
    };
    char buffer[16384];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return drop();  // closed before the message was whole, or an error
      peer->received.append(buffer, static_cast<std::size_t>(n));
      if (peer->received.size() > kMaxMessage) return drop();
    }
    if (peer->received.size() < kHeaderSize) return G_SOURCE_CONTINUE;
    if (std::memcmp(peer->received.data(), kMagic, sizeof kMagic) != 0) return drop();
    std::uint32_t payload_size = 0;
    std::memcpy(&payload_size, peer->received.data() + sizeof kMagic, sizeof payload_size);
    if (payload_size > kMaxPayload) return drop();
    if (peer->received.size() < kHeaderSize + payload_size) return G_SOURCE_CONTINUE;
    std::vector<std::string> args;
    std::string cwd;
    if (peer->received.size() != kHeaderSize + payload_size ||
        !decode_payload(std::string_view(peer->received).substr(kHeaderSize), args, cwd)) {
      return drop();
    }
    send(fd, &kAck, 1, MSG_NOSIGNAL);
    // Copied out first: the handler may do anything, including ending this primary.
    SecondInstanceHandler handler = self->on_second_instance;
    drop();
    if (handler) handler(std::move(args), std::move(cwd));
    return G_SOURCE_REMOVE;
  }
};

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
SingleInstance::~SingleInstance() = default;

const std::string& SingleInstance::socket_path() const { return state_->socket_path; }

std::expected<ClaimResult, std::string> SingleInstance::claim(SingleInstanceSettings settings,
                                                              int handover_timeout_ms) {
  auto dir = single_instance_dir(settings.app_id);
  if (!dir) return std::unexpected(dir.error());
  const std::string lock_path = *dir + "/" + settings.app_id + ".lock";
  const std::string socket_path = *dir + "/" + settings.app_id + ".sock";
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return std::unexpected(socket_path + ": path too long");

  UniqueFd lock_fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock_fd.get() < 0) return std::unexpected(lock_path + ": " + common::last_os_error_text());

  const std::string message = encode_handover(settings.args, settings.cwd);
  const auto deadline = Clock::now() + std::chrono::milliseconds(handover_timeout_ms);
  for (;;) {
    if (flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(lock_path + ": " + common::last_os_error_text());
    }
    auto handed = try_handover(socket_path, message, deadline);
    if (!handed) return std::unexpected(handed.error());
    if (*handed == Handover::kAcknowledged) return ClaimResult{InstanceRole::kHandedOver, nullptr};
    if (*handed == Handover::kNoAnswer || Clock::now() >= deadline) {
      return std::unexpected("the running instance does not answer on " + socket_path);
    }
    std::this_thread::sleep_for(kRetryPause);
  }

  // Primary from here on. Whatever socket file is there belongs to a run that has ended.
  auto state = std::make_unique<State>();
  state->on_second_instance = std::move(settings.on_second_instance);
  state->socket_path = socket_path;
  state->lock_fd = std::move(lock_fd);
  if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(socket_path + ": " + common::last_os_error_text());
  }
  UniqueFd listen_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listen_fd.get() < 0) return std::unexpected(common::last_os_error_text());
  if (bind(listen_fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd.get(), 64) != 0) {
    return std::unexpected(socket_path + ": " + common::last_os_error_text());
  }
  state->listen_fd = std::move(listen_fd);
  state->listen_now();
  return ClaimResult{InstanceRole::kPrimary,
                     std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)))};
}

}  // namespace ql::platform::gio
