// The one road from a page to the program's command handler and back.
//
// A web-engine backend hands every message a page sends to `receive`, together with the caller's
// identity that the engine's trusted side stamped on it, and carries back the one encoded reply
// the channel gives its reply sink. Everything in between lives here, the same for every backend
// and for the fake shell:
//   1. the caller: only a top-level document that is not an engine error page may call; the
//      program's embedded pages are known by their address;
//   2. the access check, on the command name and the caller only, before the arguments are
//      looked at;
//   3. a size cap on the arguments (`kMaxPageArgsBytes`);
//   4. decoding JSON arguments, refusing nesting deeper than `kMaxPageArgsDepth` without
//      recursing: small ones at once, larger ones (or any while others wait) off the main thread;
//   5. dispatch to the command handler on the main thread, in the order the messages arrived;
//   6. encoding the reply.
// It also writes the page API script around a backend's transport (`instantiate_page_scripts`).
//
// Threads. `receive` runs on the main thread. Arguments up to `kInlineDecodeBytes` are decoded
// there and the call handed to the handler before `receive` returns, when no earlier message
// waits for the decoder. Others are decoded on the channel's own decoder thread (started with
// the first such message, never tied up by command work), one message after another. The
// handler runs on the main thread. The reply sink is called exactly once per message, from
// any thread.
//
// Ownership. The shell owns its channel; the channel keeps a reference to the shell, which
// outlives it. The decoder thread holds only the queue and a weak reference to the shell; it ends
// once the channel is gone and drops what is still waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/shell/page_call.h"

namespace ql::platform {

class Shell;

// Arguments larger than this are refused before they are decoded.
inline constexpr std::size_t kMaxPageArgsBytes = 8 * 1024 * 1024;
// JSON arguments that nest arrays and objects deeper than this are refused before they are
// decoded.
inline constexpr std::size_t kMaxPageArgsDepth = 10000;
// Arguments up to this size are decoded on the main thread, which is quicker than a trip
// through the decoder thread.
inline constexpr std::size_t kInlineDecodeBytes = 16 * 1024;

// One message of a page, as a transport delivers it. It only refers to the transport's memory;
// the channel copies what it keeps, and nothing of a refused message.
struct PageRequest {
  std::string_view command;
  std::string_view payload;  // the JSON text of the arguments, or raw bytes when `raw`
  bool raw = false;

  PageRequest(std::string_view command, std::string_view json_text)
      : command(command), payload(json_text) {}
  PageRequest(std::string_view command, const Bytes& bytes)
      : command(command),
        payload(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
        raw(true) {}
};

// The refusal of arguments larger than `kMaxPageArgsBytes`; a transport that checks the size
// before it carries a message gives the same text.
inline std::string oversized_args_text(std::string_view command) {
  return "invalid args for command `" + std::string(command) + "`: larger than 8 MiB";
}

// A reply as a transport carries it to the page. The page API resolves with the JSON value of
// `text` (kJson), with `bytes` as an ArrayBuffer (kBytes), or rejects with the JSON value of
// `text` (kRejection). The numbers are what the page API script's transport callback receives.
struct EncodedReply {
  enum class Kind : int { kJson = 0, kBytes = 1, kRejection = 2 };
  Kind kind = Kind::kJson;
  std::string text;
  ReplyBytes bytes;  // the pieces of `reply`'s bytes, shared, not copied
};

EncodedReply encode_reply(Reply reply);

// The placeholder that a page script carries where the backend's transport goes.
inline constexpr std::string_view kPageTransportPlaceholder = "@@QL_TRANSPORT@@";

// The page API's core script. It creates `window.QLNative` in a top-level document from a
// transport, the JavaScript expression put in place of `kPageTransportPlaceholder`. The
// expression is evaluated once, at document start, before any script of the page, and must
// yield a function `post(command, payload, done)`: `command` a string, `payload` the JSON text
// of the arguments or a Uint8Array of raw bytes, and `done(kind, value)` called once with an
// `EncodedReply` kind and its text (kJson, kRejection) or ArrayBuffer (kBytes). Every builtin
// the script uses is taken before the page's scripts run, and it assigns nothing to objects that
// inherit from the page's prototypes.
std::string_view page_api_core_script();

// `scripts` with `transport` in place of every `kPageTransportPlaceholder`.
std::vector<std::string> instantiate_page_scripts(const std::vector<std::string>& scripts,
                                                  std::string_view transport);

class PageChannel {
 public:
  using AccessCheck = std::function<std::expected<void, std::string>(std::string_view command,
                                                                     const PageCaller& caller)>;
  // False: the command is unknown; the channel then rejects the call itself.
  using Handler = std::function<bool(PageCall)>;
  using ReplySink = std::function<void(EncodedReply)>;

  // `embedded_paths`: the paths of the embedded asset table ("/index.html").
  PageChannel(Shell& shell, AccessCheck access_check, Handler handler,
              std::vector<std::string> embedded_paths);
  ~PageChannel();
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;

  // Main thread. Answers through `reply`, now or later, exactly once.
  void receive(CallerIdentity caller, const PageRequest& request, ReplySink reply);

  // Main thread. The refusal text that `receive` would answer a call of `command` from `caller`
  // with `payload_size` bytes of arguments before it looks at them (steps 1 to 3), or nothing
  // when it would take the call. A transport may ask this before it carries large arguments.
  std::optional<std::string> refusal(const CallerIdentity& caller, std::string_view command,
                                     std::size_t payload_size) const;

  // True when `url` is the address of a file of the embedded asset table: scheme and host of the
  // embedded pages, no port or user, and a path of the table (query and fragment may follow).
  bool is_embedded_page(std::string_view url) const;

 private:
  struct Decode {
    CallerIdentity caller;
    std::string command;
    std::variant<std::string, Bytes> payload;
    Responder responder{nullptr};
  };
  // Messages waiting for the decoder thread, in arrival order.
  struct DecodeQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Decode> waiting;  // Guarded by lock.
    // Messages queued for the decoder whose handler has not run yet. Guarded by lock.
    std::size_t undispatched = 0;
    bool decoder_running = false;  // Guarded by lock.
    bool closed = false;           // Guarded by lock; set when the channel goes.
  };

  // The call of a message whose arguments decode, or nothing when they were refused (answered).
  static std::optional<PageCall> decode(Decode job, std::shared_ptr<Shell> shell);
  // The decoder thread: decodes each waiting message and hands it to the main thread.
  static void decode_loop(std::weak_ptr<Shell> shell, std::shared_ptr<DecodeQueue> queue,
                          Handler handler);

  Shell& shell_;
  AccessCheck access_check_;
  Handler handler_;
  std::vector<std::string> embedded_paths_;
  std::shared_ptr<DecodeQueue> queue_ = std::make_shared<DecodeQueue>();
};

}  // namespace ql::platform
