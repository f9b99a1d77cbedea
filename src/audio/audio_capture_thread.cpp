/*
 * Runs one loopback capture thread. Set-up creates a handler and channel, starts activation, waits
 * for the completion message, then initializes, wires and starts a client. The loop then moves
 * packets into the shared buffer until the stop flag is set. When the capture does not keep its
 * own time and nothing arrives for a while, silence is appended for the gap. Success is reported
 * right after set-up, while an error is reported only after every resource is released; the buffer
 * is then marked finished and all readers are woken.
 */
#include "audio/audio_capture_thread.h"

#include <utility>

#include "audio/activation_handler.h"

namespace ql::audio {

namespace {

using Clock = std::chrono::steady_clock;

// Builds "prefix: message".
std::string prefixed(const char* prefix, const std::string& message) {
  return std::string(prefix) + ": " + message;
}

// Everything the thread obtains during set-up, released in the order of the members below
// (reverse declaration order): capture client, event, audio client, operation, handler, then the
// completion receiver.
struct CaptureResources {
  std::optional<common::Receiver<ActivationCompleted>> completion;
  std::unique_ptr<ActivationHandler, ActivationHandlerRelease> handler;
  std::unique_ptr<platform::ActivationOperation> operation;
  std::unique_ptr<platform::AudioClient> client;
  std::shared_ptr<platform::LoopbackEvent> event;
  std::unique_ptr<platform::CaptureClient> capture;
  bool started = false;

  // Stops the client only if it started, then releases each member explicitly in reverse
  // declaration order.
  ~CaptureResources() {
    if (started) client->stop();
    capture.reset();
    event.reset();
    client.reset();
    operation.reset();
    handler.reset();
    completion.reset();
  }
};

// Steps from activation to a started client. Returns the error text of the first failure.
std::optional<std::string> set_up(CaptureResources& res, platform::Loopback& loopback,
                                  const platform::LoopbackTarget& target) {
  // The sender goes to the handler; the receiver stays here for the wait below.
  auto [completion_sender, completion_receiver] = common::make_channel<ActivationCompleted>();
  res.completion.emplace(std::move(completion_receiver));
  res.handler.reset(ActivationHandler::create(std::move(completion_sender)));

  auto operation = loopback.activate(target, *res.handler);
  if (!operation) return prefixed(kCaptureUnavailablePrefix, operation.error().message);
  // A success that yields no operation is reported as unavailable, with an empty message.
  if (!*operation) return prefixed(kCaptureUnavailablePrefix, "");
  res.operation = std::move(*operation);

  // Waits at most `kActivationWait` for the completion message; a timeout gives the no-answer
  // text.
  if (!res.completion->recv_timeout(kActivationWait)) return std::string(kNoAnswerText);

  auto client = res.operation->activate_result();
  if (!client) return capture_error_text(client.error());
  // A success that yields no client gets the capture prefix and a fixed text.
  if (!*client) return prefixed(kCapturePrefix, "пусто");
  res.client = std::move(*client);

  if (auto r = res.client->initialize(platform::ClientSettings{}); !r) {
    return capture_error_text(r.error());
  }
  // Shared: both the client and the capture loop hold the event.
  res.event = std::make_shared<platform::LoopbackEvent>();
  if (auto r = res.client->set_event_handle(res.event); !r) return capture_error_text(r.error());
  auto capture = res.client->capture_client();
  if (!capture) return capture_error_text(capture.error());
  // A missing capture client without an error is reported through a default error value.
  if (!*capture) return capture_error_text({});
  res.capture = std::move(*capture);
  if (auto r = res.client->start(); !r) return capture_error_text(r.error());
  // Set only after `start` succeeds, so the destructor stops only a started client.
  res.started = true;
  return std::nullopt;
}

// Moves every ready packet into `buffer`. Returns the samples added, or the error text.
std::expected<std::uint64_t, std::string> drain(platform::CaptureClient& capture,
                                                AudioBuffer& buffer) {
  std::uint64_t added = 0;
  for (;;) {
    // Repeats until the next packet size is zero, which ends the drain.
    auto size = capture.next_packet_size();
    if (!size) return std::unexpected(capture_error_text(size.error()));
    if (*size == 0) return added;
    auto packet = capture.get_buffer();
    if (!packet) return std::unexpected(capture_error_text(packet.error()));
    // Silent packets append zeros instead of reading `data`.
    const bool silent = (packet->flags & platform::kPacketFlagSilent) != 0;
    {
      // The buffer lock covers only the append, not the loopback calls.
      std::lock_guard g(buffer.lock);
      append_frames(buffer, silent ? nullptr : packet->data, packet->frames);
    }
    // Each packet is released after it is copied; a failed release stops the drain with its error.
    if (auto r = capture.release_buffer(packet->frames); !r) {
      return std::unexpected(capture_error_text(r.error()));
    }
    // Counts samples, not frames: a 480-frame packet adds 960, even when the buffer trim later
    // drops some.
    added += std::uint64_t{packet->frames} * kChannels;
  }
}

// The capture loop. Returns the error text when a loopback call failed, nothing on a stop.
std::optional<std::string> capture_loop(CaptureResources& res, const std::atomic<bool>& stop,
                                        AudioBuffer& buffer) {
  Clock::time_point last_delivery = Clock::now();
  while (!stop.load()) {
    // A wake that added no samples falls through to the silence check.
    if (res.event->wait_for(kEventWait)) {
      auto added = drain(*res.capture, buffer);
      if (!added) return added.error();
      if (*added > 0) {
        last_delivery = Clock::now();
        buffer.cv.notify_all();
        continue;
      }
    }
    // A capture that keeps its own time delivers silence itself: no packet means late sound.
    if (res.capture->keeps_time()) continue;
    const Clock::time_point now = Clock::now();
    const auto elapsed = now - last_delivery;
    // Gaps shorter than `kSilenceThreshold` get no silence yet.
    if (elapsed < kSilenceThreshold) continue;
    const std::uint64_t frames = silence_frames(elapsed);
    // Restarts the gap measure once the silence is queued.
    last_delivery = Clock::now();
    {
      std::lock_guard g(buffer.lock);
      append_frames(buffer, nullptr, frames);
    }
    buffer.cv.notify_all();
  }
  return std::nullopt;
}

}  // namespace

// The not-separable kind gets its own fixed text with no prefix; every other error gets the
// capture prefix.
std::string capture_error_text(const platform::LoopbackError& error) {
  if (error.kind == platform::LoopbackErrorKind::kTargetNotSeparable) {
    return std::string(kTargetNotSeparableText);
  }
  return prefixed(kCapturePrefix, error.message);
}

std::uint64_t silence_frames(std::chrono::nanoseconds elapsed) {
  // Truncates to whole microseconds, then to whole frames: 25 ms gives 25000 × 48000 / 1000000 =
  // 1200 frames.
  const auto micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  return micros * kSampleRate / 1'000'000;
}

void audio_capture_thread(common::Sender<StartReport> report,
                          std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<AudioBuffer> buffer, platform::LoopbackTarget target,
                          std::shared_ptr<platform::Loopback> loopback) {
  std::optional<std::string> error;
  {
    CaptureResources res;
    error = set_up(res, *loopback, target);
    if (!error) {
      (void)report.send(StartReport{});
      error = capture_loop(res, *stop, *buffer);
    }
  }  // Everything obtained is released here, before the error report.
  // Sent only after the resources are released, so whoever receives it finds the capture already
  // torn down.
  if (error) (void)report.send(StartReport{std::move(error)});
  {
    std::lock_guard g(buffer->lock);
    // Set under the lock as the thread's last change to the buffer.
    buffer->finished = true;
  }
  // Wakes every reader so that waits for samples can see `finished`.
  buffer->cv.notify_all();
}

}  // namespace ql::audio
