/*
 * Routes page commands by exact name to handlers through a fixed table. Each handler reads its
 * arguments with CommandArgs and returns with no reply of its own when read_or_reject fails. A
 * handler then either answers on the spot or hands blocking work to the task run time's blocking
 * pool, whose continuation builds and sends the reply from a worker. The capture-frame and audio
 * reads first try a value that is already there on the calling thread and wait only when there is
 * none. The two raw replies are encoded here: audio as packed little-endian float bytes, and
 * frames as a sequence prefix plus the shared JPEG bytes.
 */
#include "app/dispatch.h"

#include <bit>
#include <cstring>
#include <limits>

#include "app/page_messages.h"
#include "audio/audio_state.h"
#include "capture/capture_state.h"
#include "capture/frame_wait.h"
#include "capture/session.h"
#include "capture/sources.h"
#include "capture/thumbnail.h"
#include "common/task_runtime.h"
#include "platform/desktop/desktop.h"
#include "platform/shell/command_args.h"

namespace ql::app {

namespace {

using platform::PageCall;
using platform::Reply;
using platform::Responder;

// Runs `job` on the blocking pool and answers with `reply(outcome)` from a worker; a job that
// fails fatally hands `reply` the run time's text for the failed task.
template <class T, class Job, class MakeReply>
void answer_from_blocking_job(Responder responder, Job job, MakeReply reply) {
  // The job is wrapped in std::function, so it must be copyable; the responder and reply builder
  // are moved into the continuation, which receives either the job's value or the failure text.
  common::TaskRuntime::instance().spawn_blocking_then<T>(
      std::function<T()>(std::move(job)),
      [responder = std::move(responder), reply = std::move(reply)](
          std::expected<T, std::string> outcome) { responder.respond(reply(std::move(outcome))); });
}

// Starts `body` as a task on a worker; it reads its arguments there.
void spawn_body(std::function<void()> body) {
  common::TaskRuntime::instance().spawn(std::move(body));
}

}  // namespace

platform::ReplyBytes audio_reply_bytes(std::vector<float> samples) {
  // The byte layout below assumes 4-byte IEEE 754 floats; the build fails on any other float
  // format.
  static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);
  // On a little-endian host the floats in memory already have the wire layout, so the vector moves
  // into a shared buffer and the reply references its bytes, with the owner handed along with the
  // span.
  if constexpr (std::endian::native == std::endian::little) {
    auto owned = std::make_shared<const std::vector<float>>(std::move(samples));
    platform::ReplyBytes out;
    out.append(owned, {reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size() * 4});
    return out;
  }
  // Otherwise each float's bit pattern is copied into an integer with memcpy and written low byte
  // first; for example, 1.0f (bits 0x3F800000) becomes 00 00 80 3F.
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &samples[i], 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return platform::ReplyBytes(std::move(bytes));
}

// A frame with no JPEG yields the sequence prefix alone.
platform::ReplyBytes frame_reply(const capture::PublishedFrame& frame) {
  platform::ReplyBytes out(capture::frame_reply_prefix(frame.seq));
  if (frame.jpeg) out.append(frame.jpeg, *frame.jpeg);
  return out;
}

namespace {

using platform::CommandArgs;

// Listing sources may block, so it runs on the blocking pool; a thrown error, including a missing
// desktop layer, reaches the reply builder as an error and is answered with JSON null, not a
// rejection.
void cap_sources(PageCall call) {
  auto desktop = call.app->state<platform::Desktop>();
  answer_from_blocking_job<common::Json>(
      call.responder,
      [desktop]() -> common::Json {
        if (!desktop) throw std::runtime_error("no desktop layer");
        return capture::list_sources(*desktop);
      },
      [](std::expected<common::Json, std::string> r) {
        return Reply::json_value(r ? std::move(*r) : nullptr);
      });
}

// `id` is moved into the job; any failure to make the thumbnail is answered with null, as in
// cap_sources.
void cap_thumb(PageCall call) {
  std::string id;
  if (!CommandArgs(call).string("id", id).read_or_reject()) return;
  auto desktop = call.app->state<platform::Desktop>();
  answer_from_blocking_job<common::Json>(
      call.responder,
      [desktop, id = std::move(id)]() -> common::Json {
        if (!desktop) throw std::runtime_error("no desktop layer");
        return capture::make_thumbnail(*desktop, id);
      },
      [](std::expected<common::Json, std::string> r) {
        return Reply::json_value(r ? std::move(*r) : nullptr);
      });
}

using StartOutcome = std::expected<void, std::string>;

void cap_start(PageCall call) {
  std::shared_ptr<capture::CaptureState> cap;
  std::string id;
  std::uint32_t fps = 0, max_w = 0, max_h = 0;
  if (!CommandArgs(call)
           .state("cap", cap)
           .string("id", id)
           .u32("fps", fps)
           .u32("maxW", max_w)
           .u32("maxH", max_h)
           .read_or_reject()) {
    return;
  }
  auto desktop = call.app->state<platform::Desktop>();
  answer_from_blocking_job<StartOutcome>(
      call.responder,
      [state = std::move(cap), desktop, id = std::move(id), fps, max_w, max_h]() -> StartOutcome {
        // Two failure layers are kept apart: the outer error is the job's failure text (such as no
        // desktop layer), and the inner one is start_capture's own refusal; both reject, and only
        // success replies null.
        if (!desktop) throw std::runtime_error("no desktop layer");
        return capture::start_capture(*state, *desktop, id, fps, max_w, max_h);
      },
      [](std::expected<StartOutcome, std::string> r) {
        if (!r) return Reply::reject(r.error());
        if (!*r) return Reply::reject(r->error());
        return Reply::json_value(nullptr);
      });
}

// Answers a read of something that may have ended: at once when `ready` already holds a value
// or the end, else from `wait` on the blocking pool. `to_bytes` makes the raw reply of a value.
template <class T, class Wait, class ToBytes>
void answer_read(const Responder& responder, std::expected<std::optional<T>, common::Ended> ready,
                 Wait wait, ToBytes to_bytes) {
  // An ended stream is rejected with its text at once; a value already present is encoded and
  // answered on the calling thread.
  if (!ready) return responder.respond(Reply::reject(ready.error().text()));
  if (*ready) return responder.respond(Reply::raw(to_bytes(std::move(**ready))));
  using Outcome = std::expected<T, common::Ended>;
  // Only an empty read reaches the pool, where `wait` blocks for a value or the end; `to_bytes` is
  // copied into the continuation.
  answer_from_blocking_job<Outcome>(responder, std::move(wait),
                                    [to_bytes](std::expected<Outcome, std::string> r) {
                                      if (!r) return Reply::reject(r.error());
                                      if (!*r) return Reply::reject(r->error().text());
                                      return Reply::raw(to_bytes(std::move(**r)));
                                    });
}

// A frame already there is answered at once, without a trip through the workers.
void cap_frame(PageCall call) {
  std::shared_ptr<capture::CaptureState> cap;
  std::uint64_t after = 0;
  if (!CommandArgs(call).state("cap", cap).u64("after", after).read_or_reject()) return;
  // `after` is passed unchanged to both the immediate check and the waiting job, so both look past
  // the same sequence number.
  auto ready = capture::frame_past(*cap, after);
  answer_read<capture::PublishedFrame>(
      call.responder, std::move(ready),
      [state = std::move(cap), after] { return capture::wait_frame(*state, after); },
      [](const capture::PublishedFrame& frame) { return frame_reply(frame); });
}

void aud_start(PageCall call) {
  std::shared_ptr<audio::AudioState> aud;
  std::string target;
  // Left empty when no slot is read, and passed on as such to start_audio_slot.
  std::optional<std::uint8_t> slot;
  if (!CommandArgs(call)
           .state("aud", aud)
           .string("target", target)
           .u8("slot", slot)
           .read_or_reject()) {
    return;
  }
  answer_from_blocking_job<StartOutcome>(
      call.responder,
      [state = std::move(aud), target = std::move(target), slot] {
        return audio::start_audio_slot(*state, slot, target);
      },
      [](std::expected<StartOutcome, std::string> r) {
        if (!r) return Reply::reject(r.error());
        if (!*r) return Reply::reject(r->error());
        // Success replies the number 48000; a failure in either layer rejects, as in cap_start.
        return Reply::json_value(48000);
      });
}

// Samples already queued are answered at once, without a trip through the workers; only an
// empty queue waits on the blocking pool.
void aud_read(PageCall call) {
  std::shared_ptr<audio::AudioState> aud;
  std::optional<std::uint8_t> slot;
  if (!CommandArgs(call).state("aud", aud).u8("slot", slot).read_or_reject()) return;
  // The immediate take runs on the main thread; `slot` is copied into the wait job, so both look
  // at the same slot.
  auto queued = audio::take_audio_samples(*aud, slot);
  answer_read<std::vector<float>>(
      call.responder, std::move(queued),
      [state = std::move(aud), slot] { return audio::read_audio_slot(*state, slot); },
      [](std::vector<float> samples) { return audio_reply_bytes(std::move(samples)); });
}

void app_msg(PageCall call) {
  std::string msg;
  if (!CommandArgs(call).string("msg", msg).read_or_reject()) return;
  // Whatever the message did, the call is always answered with null.
  handle_app_msg(call.app, call.app->package_version(), msg);
  call.responder.respond(Reply::json_value(nullptr));
}

void cap_stop(PageCall call) {
  std::shared_ptr<capture::CaptureState> cap;
  if (!CommandArgs(call).state("cap", cap).read_or_reject()) return;
  // The reply is sent only after stop_capture has returned.
  capture::stop_capture(*cap);
  call.responder.respond(Reply::json_value(nullptr));
}

void aud_stop(PageCall call) {
  std::shared_ptr<audio::AudioState> aud;
  std::optional<std::uint8_t> slot;
  if (!CommandArgs(call).state("aud", aud).u8("slot", slot).read_or_reject()) return;
  // select_audio_slot maps the optional slot to one slot's state, and that state is stopped.
  audio::stop_audio_slot(audio::select_audio_slot(*aud, slot));
  call.responder.respond(Reply::json_value(nullptr));
}

// Where a command's body runs: on the main thread at once, or as a task on a worker (which then
// reads the arguments there).
enum class RunsOn { kMainThread, kWorker };

// One table row: the exact command name, where its body runs, and the handler, which takes the
// call by value together with its responder.
struct Command {
  std::string_view name;
  RunsOn runs_on;
  void (*run)(PageCall call);
};

// Names must be unique, because dispatch stops at the first exact match; cap_frame and aud_read
// are on the main thread since only their waiting path goes to the pool.
constexpr Command kCommands[] = {
    {"app_msg", RunsOn::kMainThread, app_msg},     {"cap_stop", RunsOn::kMainThread, cap_stop},
    {"aud_stop", RunsOn::kMainThread, aud_stop},   {"cap_sources", RunsOn::kWorker, cap_sources},
    {"cap_thumb", RunsOn::kWorker, cap_thumb},     {"cap_start", RunsOn::kWorker, cap_start},
    {"cap_frame", RunsOn::kMainThread, cap_frame}, {"aud_start", RunsOn::kWorker, aud_start},
    {"aud_read", RunsOn::kMainThread, aud_read},
};

}  // namespace

// A linear scan of nine rows; an unmatched name leaves `call` unused and unanswered.
bool dispatch_command(PageCall call) {
  for (const Command& command : kCommands) {
    if (call.command != command.name) continue;
    if (command.runs_on == RunsOn::kMainThread) {
      command.run(std::move(call));
    } else {
      // The call is moved into the task, and `mutable` lets the lambda move its captured copy on
      // into `run` on the worker.
      spawn_body([run = command.run, call = std::move(call)]() mutable { run(std::move(call)); });
    }
    return true;
  }
  return false;
}

}  // namespace ql::app
