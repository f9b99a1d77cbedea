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
  static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);
  if constexpr (std::endian::native == std::endian::little) {
    auto owned = std::make_shared<const std::vector<float>>(std::move(samples));
    platform::ReplyBytes out;
    out.append(owned, {reinterpret_cast<const std::uint8_t*>(owned->data()), owned->size() * 4});
    return out;
  }
  std::vector<std::uint8_t> bytes(samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &samples[i], 4);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return platform::ReplyBytes(std::move(bytes));
}

platform::ReplyBytes frame_reply(const capture::PublishedFrame& frame) {
  platform::ReplyBytes out(capture::frame_reply_prefix(frame.seq));
  if (frame.jpeg) out.append(frame.jpeg, *frame.jpeg);
  return out;
}

namespace {

void cap_sources(PageCall call) {
  spawn_body([call = std::move(call)] {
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
  });
}

void cap_thumb(PageCall call) {
  spawn_body([call = std::move(call)] {
    auto id = platform::command_arg_string(call, "cap_thumb", "id");
    if (!id) return call.responder.respond(Reply::reject(id.error()));
    auto desktop = call.app->state<platform::Desktop>();
    answer_from_blocking_job<common::Json>(
        call.responder,
        [desktop, id = std::move(*id)]() -> common::Json {
          if (!desktop) throw std::runtime_error("no desktop layer");
          return capture::make_thumbnail(*desktop, id);
        },
        [](std::expected<common::Json, std::string> r) {
          return Reply::json_value(r ? std::move(*r) : nullptr);
        });
  });
}

using StartOutcome = std::expected<void, std::string>;

void cap_start(PageCall call) {
  spawn_body([call = std::move(call)] {
    auto cap = platform::command_arg_state<capture::CaptureState>(call, "cap_start", "cap");
    if (!cap) return call.responder.respond(Reply::reject(cap.error()));
    auto id = platform::command_arg_string(call, "cap_start", "id");
    if (!id) return call.responder.respond(Reply::reject(id.error()));
    auto fps = platform::command_arg_u32(call, "cap_start", "fps");
    if (!fps) return call.responder.respond(Reply::reject(fps.error()));
    auto max_w = platform::command_arg_u32(call, "cap_start", "maxW");
    if (!max_w) return call.responder.respond(Reply::reject(max_w.error()));
    auto max_h = platform::command_arg_u32(call, "cap_start", "maxH");
    if (!max_h) return call.responder.respond(Reply::reject(max_h.error()));
    auto desktop = call.app->state<platform::Desktop>();
    answer_from_blocking_job<StartOutcome>(
        call.responder,
        [state = *cap, desktop, id = std::move(*id), fps = *fps, w = *max_w,
         h = *max_h]() -> StartOutcome {
          if (!desktop) throw std::runtime_error("no desktop layer");
          return capture::start_capture(*state, *desktop, id, fps, w, h);
        },
        [](std::expected<StartOutcome, std::string> r) {
          if (!r) return Reply::reject(r.error());
          if (!*r) return Reply::reject(r->error());
          return Reply::json_value(nullptr);
        });
  });
}

using FrameOutcome = std::expected<capture::PublishedFrame, std::string>;

// Main thread. A frame already there is answered at once, without a trip through the workers.
void cap_frame(PageCall& call) {
  auto cap = platform::command_arg_state<capture::CaptureState>(call, "cap_frame", "cap");
  if (!cap) return call.responder.respond(Reply::reject(cap.error()));
  auto after = platform::command_arg_u64(call, "cap_frame", "after");
  if (!after) return call.responder.respond(Reply::reject(after.error()));
  auto ready = capture::frame_past(**cap, *after);
  if (!ready) return call.responder.respond(Reply::reject(ready.error()));
  if (*ready) return call.responder.respond(Reply::raw(frame_reply(**ready)));
  answer_from_blocking_job<FrameOutcome>(
      call.responder, [state = *cap, after = *after] { return capture::wait_frame(*state, after); },
      [](std::expected<FrameOutcome, std::string> r) {
        if (!r) return Reply::reject(r.error());
        if (!*r) return Reply::reject("ended");
        return Reply::raw(frame_reply(**r));
      });
}

void aud_start(PageCall call) {
  spawn_body([call = std::move(call)] {
    auto aud = platform::command_arg_state<audio::AudioState>(call, "aud_start", "aud");
    if (!aud) return call.responder.respond(Reply::reject(aud.error()));
    auto target = platform::command_arg_string(call, "aud_start", "target");
    if (!target) return call.responder.respond(Reply::reject(target.error()));
    auto slot = platform::command_arg_u8(call, "aud_start", "slot");
    if (!slot) return call.responder.respond(Reply::reject(slot.error()));
    answer_from_blocking_job<StartOutcome>(
        call.responder,
        [state = *aud, target = std::move(*target), slot = *slot] {
          return audio::start_audio_slot(*state, slot, target);
        },
        [](std::expected<StartOutcome, std::string> r) {
          if (!r) return Reply::reject(r.error());
          if (!*r) return Reply::reject(r->error());
          return Reply::json_value(48000);
        });
  });
}

using ReadOutcome = std::expected<std::vector<float>, std::string>;

// Main thread. Samples already queued are answered at once, without a trip through the
// workers; only an empty queue waits on the blocking pool.
void aud_read(PageCall& call) {
  auto aud = platform::command_arg_state<audio::AudioState>(call, "aud_read", "aud");
  if (!aud) return call.responder.respond(Reply::reject(aud.error()));
  auto slot = platform::command_arg_u8(call, "aud_read", "slot");
  if (!slot) return call.responder.respond(Reply::reject(slot.error()));
  auto queued = audio::take_audio_samples(**aud, *slot);
  if (!queued) return call.responder.respond(Reply::reject(queued.error()));
  if (*queued) return call.responder.respond(Reply::raw(audio_reply_bytes(std::move(**queued))));
  answer_from_blocking_job<ReadOutcome>(
      call.responder, [state = *aud, slot = *slot] { return audio::read_audio_slot(*state, slot); },
      [](std::expected<ReadOutcome, std::string> r) {
        if (!r) return Reply::reject(r.error());
        if (!*r) return Reply::reject("ended");
        return Reply::raw(audio_reply_bytes(std::move(**r)));
      });
}

void app_msg(PageCall& call) {
  auto msg = platform::command_arg_string(call, "app_msg", "msg");
  if (!msg) return call.responder.respond(Reply::reject(msg.error()));
  handle_app_msg(call.app, call.app->package_version(), *msg);
  call.responder.respond(Reply::json_value(nullptr));
}

void cap_stop(PageCall& call) {
  auto cap = platform::command_arg_state<capture::CaptureState>(call, "cap_stop", "cap");
  if (!cap) return call.responder.respond(Reply::reject(cap.error()));
  capture::stop_capture(**cap);
  call.responder.respond(Reply::json_value(nullptr));
}

void aud_stop(PageCall& call) {
  auto aud = platform::command_arg_state<audio::AudioState>(call, "aud_stop", "aud");
  if (!aud) return call.responder.respond(Reply::reject(aud.error()));
  auto slot = platform::command_arg_u8(call, "aud_stop", "slot");
  if (!slot) return call.responder.respond(Reply::reject(slot.error()));
  audio::stop_audio_slot(audio::select_audio_slot(**aud, *slot));
  call.responder.respond(Reply::json_value(nullptr));
}

}  // namespace

bool dispatch_command(PageCall call) {
  const std::string& name = call.command;
  if (name == "app_msg") {
    app_msg(call);
  } else if (name == "cap_stop") {
    cap_stop(call);
  } else if (name == "aud_stop") {
    aud_stop(call);
  } else if (name == "cap_sources") {
    cap_sources(std::move(call));
  } else if (name == "cap_thumb") {
    cap_thumb(std::move(call));
  } else if (name == "cap_start") {
    cap_start(std::move(call));
  } else if (name == "cap_frame") {
    cap_frame(call);
  } else if (name == "aud_start") {
    aud_start(std::move(call));
  } else if (name == "aud_read") {
    aud_read(call);
  } else {
    return false;
  }
  return true;
}

}  // namespace ql::app
