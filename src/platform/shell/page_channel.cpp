/*
 * Carries a page's calls to native commands from the web view to the program's command handler.
 * `receive` screens each call with `refusal`, wraps the reply sink in a `Responder` that encodes
 * the one reply, and either decodes the arguments on the main thread at once or queues them for a
 * single detached decoder thread. That thread posts each decoded call back to the main thread. The
 * shared `DecodeQueue` counts calls not yet dispatched, so calls reach the handler in arrival
 * order. The core script, once its transport placeholder is filled in, gives a top-level page
 * `window.QLNative.invoke`.
 */
#include "platform/shell/page_channel.h"

#include <system_error>
#include <thread>
#include <utility>

#include "common/json.h"
#include "common/url.h"
#include "platform/shell/shell.h"

namespace ql::platform {

namespace {

// Creates `window.QLNative` from the transport. The reply kinds are those of `EncodedReply`.
constexpr std::string_view kCoreScript = R"JS((function () {
  "use strict";
  if (window.top !== window || window.QLNative) return;
  var post = @@QL_TRANSPORT@@;
  if (typeof post !== "function") return;
  // Taken now, before any script of the page runs: later changes to these builtins reach
  // neither the calls nor their answers.
  var PromiseCtor = Promise, StringCtor = String, Uint8ArrayCtor = Uint8Array;
  var parse = JSON.parse, stringify = JSON.stringify, isView = ArrayBuffer.isView;
  var apply = Reflect.apply, defineProperty = Object.defineProperty;
  var getterOf = function (proto, name) { return Object.getOwnPropertyDescriptor(proto, name).get; };
  var bufferLength = getterOf(ArrayBuffer.prototype, "byteLength");
  var typedArray = Object.getPrototypeOf(Uint8Array.prototype);
  var typedView = [getterOf(typedArray, "buffer"), getterOf(typedArray, "byteOffset"), getterOf(typedArray, "byteLength")];
  var dataView = [getterOf(DataView.prototype, "buffer"), getterOf(DataView.prototype, "byteOffset"),
                  getterOf(DataView.prototype, "byteLength")];
  function isArrayBuffer(value) {
    try { apply(bufferLength, value, []); return true; } catch (e) { return false; }
  }
  function viewBytes(view) {
    var get = dataView;
    try { apply(typedView[0], view, []); get = typedView; } catch (e) { /* a DataView */ }
    return new Uint8ArrayCtor(apply(get[0], view, []), apply(get[1], view, []), apply(get[2], view, []));
  }
  function textOf(error) {
    try { return StringCtor(error && error.message !== undefined ? error.message : error); } catch (e) { return "error"; }
  }
  function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      try {
        var payload;
        if (isArrayBuffer(args)) {
          payload = new Uint8ArrayCtor(args);
        } else if (isView(args)) {
          payload = viewBytes(args);
        } else {
          payload = stringify(args === undefined ? {} : args);
          if (typeof payload !== "string") payload = "{}";
        }
        post(StringCtor(command), payload, function (kind, value) {
          if (kind === 1) resolve(value);
          else if (kind === 0) resolve(parse(value));
          else reject(parse(value));
        });
      } catch (e) {
        reject(textOf(e));
      }
    });
  }
  // The service members attach themselves later, so the object stays extensible; what is
  // there cannot be replaced.
  var api = {};
  defineProperty(api, "invoke", { value: invoke, writable: false, configurable: false, enumerable: true });
  defineProperty(window, "QLNative", { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";

// The command and a copy of the responder are taken before `call` is moved into the handler. The
// copy shares the responder's state, so the "not found" rejection goes out only when no handler
// exists or the handler does not take the call. If the handler already replied, that rejection is
// ignored.
void run_handler(const PageChannel::Handler& handler, PageCall call) {
  const std::string command = call.command;
  const Responder responder = call.responder;
  if (!handler || !handler(std::move(call)))
    responder.respond(Reply::reject("command " + command + " not found"));
}

}  // namespace

// `kReject`, and any other kind value, falls out of the switch to the shared rejection return. A
// rejection carries the JSON text of its value, and a bytes reply keeps its pieces uncopied.
EncodedReply encode_reply(Reply reply) {
  switch (reply.kind) {
    case Reply::Kind::kJson:
      return {EncodedReply::Kind::kJson, common::to_json_text(reply.json), {}};
    case Reply::Kind::kBytes:
      return {EncodedReply::Kind::kBytes, {}, std::move(reply.bytes)};
    case Reply::Kind::kReject:
      break;
  }
  return {EncodedReply::Kind::kRejection, common::to_json_text(reply.json), {}};
}

std::string_view page_api_core_script() { return kCoreScript; }

// Each script is copied and every occurrence of the placeholder is replaced. The next search
// starts after the inserted transport, so a placeholder inside the transport text is never
// expanded again.
std::vector<std::string> instantiate_page_scripts(const std::vector<std::string>& scripts,
                                                  std::string_view transport) {
  std::vector<std::string> out;
  for (std::string text : scripts) {
    for (std::size_t at = text.find(kPageTransportPlaceholder); at != std::string::npos;
         at = text.find(kPageTransportPlaceholder, at + transport.size())) {
      text.replace(at, kPageTransportPlaceholder.size(), transport);
    }
    out.push_back(std::move(text));
  }
  return out;
}

PageChannel::PageChannel(Shell& shell, AccessCheck access_check, Handler handler,
                         std::vector<std::string> embedded_paths)
    : shell_(shell),
      access_check_(std::move(access_check)),
      handler_(std::move(handler)),
      embedded_paths_(std::move(embedded_paths)) {}

// Every part must match: the embedded scheme and host, no port, no user or password, and a path
// equal to one of `embedded_paths_`. The query and fragment are not compared. An unparsable
// address is not an embedded page.
bool PageChannel::is_embedded_page(std::string_view url) const {
  auto parsed = common::url_parse(url);
  if (!parsed || parsed->scheme != kEmbeddedPageScheme || parsed->host != kEmbeddedPageHost ||
      parsed->port || !parsed->username.empty() || !parsed->password.empty()) {
    return false;
  }
  for (const std::string& path : embedded_paths_) {
    if (parsed->path == path) return true;
  }
  return false;
}

// The checks run in a fixed order: frame or error page, then the access check, then size. An
// oversized call that the access check refuses therefore gets the access check's text. `nullopt`
// means the call may proceed.
std::optional<std::string> PageChannel::refusal(const CallerIdentity& caller,
                                                std::string_view command,
                                                std::size_t payload_size) const {
  // The page API lives only in top-level documents and never on an engine's error page; a call
  // from anywhere else did not come through it.
  if (!caller.top_level_document || caller.engine_error_page) return acl_refusal_text(command);
  const PageCaller who{caller.window_label, is_embedded_page(caller.document_url),
                       caller.document_url};
  if (access_check_) {
    if (auto allowed = access_check_(command, who); !allowed) return allowed.error();
  }
  if (payload_size > kMaxPageArgsBytes) return oversized_args_text(command);
  return std::nullopt;
}

void PageChannel::receive(CallerIdentity caller, const PageRequest& request, ReplySink reply) {
  Responder responder([reply = std::move(reply)](Reply r) { reply(encode_reply(std::move(r))); });
  const std::string_view command = request.command;
  if (auto refused = refusal(caller, command, request.payload.size())) {
    responder.respond(Reply::reject(std::move(*refused)));
    return;
  }

  // Small arguments are decoded here and the call dispatched at once, unless calls are still
  // waiting for the decoder: calls reach the handler in the order they were made. Larger ones
  // are decoded off the main thread.
  Decode job{std::move(caller), std::string(command), std::string(), std::move(responder)};
  // The payload is copied here because `request` is only borrowed, while the job may outlive this
  // call on the decoder thread.
  if (request.raw)
    job.payload = Bytes(request.payload.begin(), request.payload.end());
  else
    job.payload = std::string(request.payload);
  std::unique_lock g(queue_->lock);
  // A small call runs inline only when nothing is waiting or in flight. Otherwise even a small
  // call queues behind the earlier ones, which keeps arrival order.
  if (queue_->undispatched == 0 && request.payload.size() <= kInlineDecodeBytes) {
    g.unlock();
    auto shell = shell_.weak_from_this().lock();
    // When the shell has expired, the call is dropped and no reply is sent.
    if (!shell) return;  // the program is ending; nobody waits for the answer
    if (auto call = decode(std::move(job), std::move(shell)))
      run_handler(handler_, std::move(*call));
    return;
  }
  // The decoder thread starts on the first queued call and then stays flagged as running for the
  // channel's lifetime.
  if (!queue_->decoder_running) {
    try {
      std::thread(decode_loop, shell_.weak_from_this(), queue_, handler_).detach();
    } catch (const std::system_error& e) {
      g.unlock();
      job.responder.respond(Reply::reject(std::string("cannot decode arguments: ") + e.what()));
      return;
    }
    queue_->decoder_running = true;
  }
  queue_->waiting.push_back(std::move(job));
  // `undispatched` covers calls that are waiting, being decoded, or posted to the main thread but
  // not yet handed over.
  ++queue_->undispatched;
  g.unlock();
  queue_->wake.notify_one();
}

// JSON text is parsed with a depth bound. Too deep a nesting rejects the call and yields
// `nullopt`, because the reply has already been sent. Any other parse failure becomes a null
// `Json`. Byte payloads are moved through unchanged.
std::optional<PageCall> PageChannel::decode(Decode job, std::shared_ptr<Shell> shell) {
  std::variant<common::Json, Bytes> args;
  if (auto* text = std::get_if<std::string>(&job.payload)) {
    auto decoded = common::json_parse_bounded(*text, kMaxPageArgsDepth);
    if (!decoded && decoded.error() == common::JsonParseError::kTooDeep) {
      job.responder.respond(Reply::reject("invalid args for command `" + job.command +
                                          "`: nested deeper than 10000 levels"));
      return std::nullopt;
    }
    // Text that is no JSON has no keys, like any payload that is no object.
    args = decoded ? std::move(*decoded) : common::Json();
  } else {
    args = std::move(std::get<Bytes>(job.payload));
  }
  return PageCall{std::move(job.command), std::move(args), std::move(job.caller), std::move(shell),
                  std::move(job.responder)};
}

// Closing the queue makes the decoder thread return at its next wake-up, even if jobs are still
// waiting. The thread holds its own reference to the queue, so the queue outlives the channel.
PageChannel::~PageChannel() {
  {
    std::lock_guard g(queue_->lock);
    queue_->closed = true;
  }
  queue_->wake.notify_all();
}

// The loop holds only a weak shell, the shared queue and a copy of the handler, never `this`, so
// it can keep running after the channel is gone.
void PageChannel::decode_loop(std::weak_ptr<Shell> weak_shell, std::shared_ptr<DecodeQueue> queue,
                              Handler handler) {
  for (;;) {
    Decode job;
    {
      std::unique_lock g(queue->lock);
      queue->wake.wait(g, [&] { return queue->closed || !queue->waiting.empty(); });
      if (queue->closed) return;
      job = std::move(queue->waiting.front());
      queue->waiting.pop_front();
    }
    auto shell = weak_shell.lock();
    if (!shell) continue;  // the program is ending; nobody waits for the answer
    auto call = decode(std::move(job), shell);
    // A failed decode has already replied and posts nothing, so its count is released here.
    if (!call) {
      std::lock_guard g(queue->lock);
      --queue->undispatched;
      continue;
    }
    // The count is released on the main thread in the same task that runs the handler. `receive`
    // also runs there, so a new small call cannot run inline before this one reaches the handler.
    shell->run_on_main_thread([handler, queue, call = std::move(*call)]() mutable {
      {
        std::lock_guard g(queue->lock);
        --queue->undispatched;
      }
      run_handler(handler, std::move(call));
    });
  }
}

}  // namespace ql::platform
