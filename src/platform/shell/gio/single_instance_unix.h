// Single instance over a Unix socket, keyed on the application id.
//
// The first start takes an exclusive flock on "<app_id>.lock" and listens on "<app_id>.sock",
// both in a folder only this user can reach: `$XDG_RUNTIME_DIR` when it is a folder owned by us
// and closed to others, else "<TMPDIR or /tmp>/<app_id>-<uid>-<key>" made private, where <key>
// is a random key kept in "$XDG_STATE_HOME/<app_id>/instance-key" (so no other user can know
// the name and take it first; only without a home folder is the name left at
// "<app_id>-<uid>"). The lock, not the socket file, decides who is primary, so a socket file
// left by a crashed run is simply replaced, and starts that race end with exactly one primary.
// A later start connects, sends its arguments and working folder, waits for the primary's
// acknowledgement and reports `kHandedOver`; the caller then exits 0. A hand-over message is
// at most 64 KiB: arguments beyond that (and a working folder longer than that) are left out.
// Every descriptor is close-on-exec.
//
// The primary serves at most 16 peers at once (a further one pushes out the one that has
// waited longest), drops a peer whose message is not ours, is too long, or is not whole after
// 10 s, and stops listening for a moment while `accept` finds no free descriptor, so stray or
// hostile peers of our own user cost little memory and no busy waiting.
//
// Threads: `claim` runs on the main thread before the event loop (it may block for a few
// seconds while a primary is starting up). The returned `SingleInstance` lives on the main
// thread and serves hand-overs from the default GLib main context (the one the GTK main loop
// runs); `on_second_instance` runs there, once per complete hand-over, after the
// acknowledgement was sent.
// Peers are accepted only from processes of our own user (SO_PEERCRED).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ql::platform::gio {

using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;

struct SingleInstanceSettings {
  std::string app_id;             // e.g. "com.quillory.chats"; names the lock and socket
  std::vector<std::string> args;  // this start's command line, handed over when secondary
  std::string cwd;                // this start's working folder, handed over when secondary
  SecondInstanceHandler on_second_instance;  // called in the primary
};

class SingleInstance;

enum class InstanceRole { kPrimary, kHandedOver };

struct ClaimResult {
  InstanceRole role = InstanceRole::kPrimary;
  // Set when `role` is kPrimary: keep it alive for as long as the program runs.
  std::unique_ptr<SingleInstance> primary;
};

class SingleInstance {
 public:
  // Becomes the primary or hands this start over to the running one. Errors: no private
  // folder, socket calls failing, or a primary that holds the lock but does not answer
  // within the time-out (`handover_timeout_ms`).
  static std::expected<ClaimResult, std::string> claim(SingleInstanceSettings settings,
                                                       int handover_timeout_ms = 15000);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::string& socket_path() const;

  struct State;

 private:
  explicit SingleInstance(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The folder that holds the lock and the socket, made private when it is our fallback.
std::expected<std::string, std::string> single_instance_dir(const std::string& app_id);

}  // namespace ql::platform::gio
