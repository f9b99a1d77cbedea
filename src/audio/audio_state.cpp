/*
 * Turns a command's target text into a loopback target, runs one capture thread per start, and
 * hands that thread's queued samples to readers. Every start and stop first empties the slot and
 * bumps its generation under the slot lock, so a start that then waits up to 5 s for its thread's
 * report can tell whether a stop or a newer start came in meanwhile. A session is ended by setting
 * its shared stop flag and waking the buffer's waiters. Readers copy the buffer pointer under the
 * slot lock and only then take the buffer lock, so the two locks are never held together.
 */
#include "audio/audio_state.h"

#include <chrono>
#include <utility>

#include "audio/audio_capture_thread.h"
#include "common/channel.h"
#include "common/decimal.h"
#include "common/os_error.h"
#include "platform/thread/thread.h"

namespace ql::audio {

namespace {

constexpr auto kStartReportWait = std::chrono::seconds(5);

// The notify wakes a reader blocked in read_audio_slot's wait before its 100 ms run out; the
// capture thread sees the flag on its next pass.
void end_session(AudioSession& session) {
  session.stop->store(true);
  session.buffer->cv.notify_all();
}

// "app:N" and "w:N" resolve the same way: "w:42" gives the number text "42", window 42, and its
// owner's whole process tree. A window owned by this program is refused, so the chats' own sound
// is never captured this way.
std::expected<platform::LoopbackTarget, std::string> resolve_target(const AudioEnvironment& env,
                                                                    std::string_view target) {
  if (target == "system") {
    return platform::LoopbackTarget{env.own_pid, platform::LoopbackMode::kExcludeTargetTree};
  }
  std::string_view number;
  if (target.starts_with("app:")) {
    number = target.substr(4);
  } else if (target.starts_with("w:")) {
    number = target.substr(2);
  } else {
    return std::unexpected(std::string("неизвестный источник звука"));
  }
  const std::optional<std::uint64_t> window = common::parse_u64_decimal(number);
  if (!window) return std::unexpected(std::string("неверное окно"));
  // With no window_pid function, every window target fails with the closed-window text.
  const std::uint32_t pid = env.window_pid ? env.window_pid(*window) : 0;
  if (pid == 0) return std::unexpected(std::string("окно уже закрыто"));
  if (pid == env.own_pid) return std::unexpected(std::string("нельзя показать звук самих чатов"));
  return platform::LoopbackTarget{pid, platform::LoopbackMode::kIncludeTargetTree};
}

// Empties `slot` and returns the generation that this step made current.
std::uint64_t take_slot(AudioSlot& slot) {
  // The old session is ended while the lock is held, but `old` releases its shared parts only
  // after the lock drops.
  std::optional<AudioSession> old;
  std::uint64_t generation;
  {
    std::lock_guard g(slot.lock);
    old.swap(slot.session);
    // The bump happens even when the slot was empty, so a stop on an empty slot still makes a
    // pending start give up.
    generation = ++slot.generation;
    if (old) end_session(*old);
  }
  return generation;
}

}  // namespace

AudioState::AudioState(AudioEnvironment environment) : environment_(std::move(environment)) {
  if (!environment_.spawn_thread) {
    environment_.spawn_thread = [](std::function<void()> body) {
      auto started = platform::start_thread({"ql-audio"}, std::move(body));
      return started ? 0 : started.error();
    };
  }
}

AudioSlot& select_audio_slot(AudioState& state, std::optional<std::uint8_t> slot) {
  return state.slots[slot == 1 ? 1 : 0];
}

void stop_audio_slot(AudioSlot& slot) { take_slot(slot); }

std::expected<void, std::string> start_audio_slot(AudioState& state,
                                                  std::optional<std::uint8_t> slot_number,
                                                  std::string_view target) {
  AudioSlot& slot = select_audio_slot(state, slot_number);
  // The slot is emptied before the target is checked, so a rejected target still leaves the slot
  // stopped.
  const std::uint64_t generation = take_slot(slot);

  const auto resolved = resolve_target(state.environment(), target);
  if (!resolved) return std::unexpected(resolved.error());

  AudioSession session{std::make_shared<std::atomic<bool>>(false), std::make_shared<AudioBuffer>()};
  auto [report_sender, report_receiver] = common::make_channel<StartReport>();

  const int spawn_error = state.environment().spawn_thread(
      [sender = std::move(report_sender), stop = session.stop, buffer = session.buffer,
       loopback_target = *resolved, loopback = state.environment().loopback]() mutable {
        audio_capture_thread(std::move(sender), std::move(stop), std::move(buffer), loopback_target,
                             std::move(loopback));
      });
  if (spawn_error != 0) return std::unexpected(common::os_error_text(spawn_error));

  auto report = report_receiver.recv_timeout(kStartReportWait);
  // Both a timeout and an error report end the session, so a thread that answers late exits on its
  // first pass.
  if (!report || report->error) {
    end_session(session);
    if (report) return std::unexpected(std::move(*report->error));
    return std::unexpected(std::string(kNoAnswerText));
  }

  std::optional<AudioSession> replaced;
  {
    std::lock_guard g(slot.lock);
    // Any stop or start since take_slot has changed the generation, so a mismatch means this
    // session lost.
    if (slot.generation != generation) {
      // A stop or a newer start reached this slot while this start waited: they win.
      end_session(session);
      return std::unexpected(common::Ended{}.text());
    }
    replaced.swap(slot.session);
    if (replaced) end_session(*replaced);
    slot.session = std::move(session);
  }
  return {};
}

namespace {

// The selected slot's buffer; ended when the slot holds no session.
std::expected<std::shared_ptr<AudioBuffer>, common::Ended> slot_buffer(
    AudioState& state, std::optional<std::uint8_t> slot_number) {
  AudioSlot& slot = select_audio_slot(state, slot_number);
  std::lock_guard g(slot.lock);
  if (!slot.session) return std::unexpected(common::Ended{});
  return slot.session->buffer;
}

// Every queued sample; requires `buffer.lock` held.
std::vector<float> take_queued(AudioBuffer& buffer) {
  // The queue is copied in order and then cleared, so each sample is handed out once.
  std::vector<float> samples(buffer.samples.begin(), buffer.samples.end());
  buffer.samples.clear();
  return samples;
}

}  // namespace

std::expected<std::vector<float>, common::Ended> read_audio_slot(
    AudioState& state, std::optional<std::uint8_t> slot_number) {
  auto buffer = slot_buffer(state, slot_number);
  if (!buffer) return std::unexpected(buffer.error());
  AudioBuffer& b = **buffer;
  std::unique_lock g(b.lock);
  // The wait happens only once. If it ends with nothing queued and the capture still running, the
  // result is an empty vector, not Ended.
  if (b.samples.empty()) {
    if (b.finished) return std::unexpected(common::Ended{});
    b.cv.wait_for(g, std::chrono::nanoseconds(100'000'000));
    if (b.samples.empty() && b.finished) {
      return std::unexpected(common::Ended{});
    }
  }
  return take_queued(b);
}

std::expected<std::optional<std::vector<float>>, common::Ended> take_audio_samples(
    AudioState& state, std::optional<std::uint8_t> slot_number) {
  auto buffer = slot_buffer(state, slot_number);
  if (!buffer) return std::unexpected(buffer.error());
  AudioBuffer& b = **buffer;
  std::lock_guard g(b.lock);
  // This path never waits, because it runs on the main thread.
  if (b.samples.empty()) {
    if (b.finished) return std::unexpected(common::Ended{});
    return std::nullopt;
  }
  return take_queued(b);
}

}  // namespace ql::audio
