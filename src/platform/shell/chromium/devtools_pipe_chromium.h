// A browser process driven over its DevTools pipe.
//
// The browser is started with `--remote-debugging-pipe`: it reads protocol commands from its
// descriptor 3 and writes replies and events to its descriptor 4, each message one JSON text
// ended by a NUL byte. No TCP port is opened. `DevtoolsPipe` owns the child process and our ends
// of both pipes: destroying it closes the command pipe, which makes the browser exit; the child
// is then reaped (killed if it has not gone within two seconds).
//
// Threads. A reader thread of its own parses every message the browser writes. Replies go to the
// `ReplyHandler` given with the command, events to the `EventHandler` given at launch; both run
// on the reader thread, one message at a time, in the order the browser wrote them. `send` and
// `call` may be called from any thread (writes are serialised by `write_lock_`); `call` blocks its
// caller until the reply arrives, so it must never be called from the reader thread.
//
// Messages carry the flattened session id ("sessionId") of the target they belong to; an empty
// id addresses the browser itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/json.h"

namespace ql::platform::chromium {

struct BrowserLaunch {
  std::string executable;         // absolute path
  std::vector<std::string> args;  // without the program name
  // "NAME=value" entries that replace the inherited variables of the same name.
  std::vector<std::string> env;
};

// A reply's "result" object, or the text of its "error" (or of a closed pipe).
using CallResult = std::expected<common::Json, std::string>;

class DevtoolsPipe {
 public:
  // `message` is the whole event: "method", "params" and, for a target's event, "sessionId".
  using EventHandler = std::function<void(const common::Json& message)>;
  using ReplyHandler = std::function<void(CallResult result)>;

  // Starts the browser. `on_event` gets every event; `on_closed` runs once, on the reader thread,
  // when the browser's end of the pipe closes (it exited or crashed), after every pending command
  // was answered with an error.
  static std::expected<std::unique_ptr<DevtoolsPipe>, std::string> launch(
      const BrowserLaunch& launch, EventHandler on_event, std::function<void()> on_closed);

  ~DevtoolsPipe();
  DevtoolsPipe(const DevtoolsPipe&) = delete;
  DevtoolsPipe& operator=(const DevtoolsPipe&) = delete;

  // Sends a command; `on_reply` (optional) runs on the reader thread with its result.
  void send(std::string_view method, common::Json params = common::Json::object(),
            std::string_view session_id = {}, ReplyHandler on_reply = {});

  // Sends a command and waits for its result, or for `timeout`. Not on the reader thread.
  CallResult call(std::string_view method, common::Json params = common::Json::object(),
                  std::string_view session_id = {},
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  pid_t pid() const { return pid_; }
  bool is_reader_thread() const { return std::this_thread::get_id() == reader_.get_id(); }

 private:
  DevtoolsPipe(pid_t pid, common::UniqueFd to_browser, common::UniqueFd from_browser,
               EventHandler on_event, std::function<void()> on_closed);
  void read_loop();
  void dispatch(std::string_view text);

  const pid_t pid_;
  common::UniqueFd to_browser_;    // our write end (browser's descriptor 3); guarded by write_lock_
  common::UniqueFd from_browser_;  // our read end (browser's descriptor 4)
  common::UniqueFd wake_read_, wake_write_;  // wakes the reader when we shut down
  EventHandler on_event_;
  std::function<void()> on_closed_;

  std::mutex write_lock_;     // Serialises writes and id assignment; taken before pending_lock_.
  std::int64_t next_id_ = 1;  // Guarded by write_lock_.
  std::mutex pending_lock_;   // Guards pending_ and closed_.
  std::map<std::int64_t, ReplyHandler> pending_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace ql::platform::chromium
