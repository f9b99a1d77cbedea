/*
 * Plays a scripted loopback audio device for tests. FakeLoopback::activate copies the current
 * script under the lock, records the target and completes the activation as the script says. The
 * FakeOperation it returns yields a FakeAudioClient, which registers itself in the owner's live_
 * map. Its capture client then hands out the script's packets in order, each released with its
 * exact frame count. Every object keeps its own copy of the script, and the owner's atomic
 * counters record activations, starts, stops, releases and packets.
 */
#include "platform/loopback/fake/fake_loopback.h"

#include <cstdint>
#include <thread>
#include <utility>

namespace ql::platform::fake {

namespace {

// Builds the scripted error from the script's message and kind, the same for whichever call fails.
LoopbackError failure(const FakeLoopbackScript& script) {
  return {script.error_message, script.error_kind};
}

}  // namespace

class FakeCaptureClient final : public CaptureClient {
 public:
  FakeCaptureClient(FakeLoopback& owner, FakeLoopbackScript script,
                    std::shared_ptr<LoopbackEvent> event)
      : owner_(owner), script_(std::move(script)), event_(std::move(event)) {}

  // Readiness counts from the client's creation, not from the previous packet. With ready_after 10
  // ms, a call at 4 ms returns 0 and starts one thread that signals 6 ms later; a call at 12 ms
  // returns the packet's frames. In later rounds every packet is already due.
  LoopbackResult<std::uint32_t> next_packet_size() override {
    if (fails(FakeCall::kNextPacketSize)) return std::unexpected(failure(script_));
    // Set when release_buffer wrapped the packet list, so the first call of each new round reports
    // nothing once.
    if (round_done_) {
      // A repeating script delivers one round per wake-up, like a device with a period.
      round_done_ = false;
      return 0u;
    }
    const FakePacket* packet = current();
    if (packet == nullptr) return 0u;
    const auto waited = std::chrono::steady_clock::now() - made_;
    if (waited < packet->ready_after) {
      // Wake the logic when it is there, as a device would.
      if (announced_ != next_) {
        announced_ = next_;
        std::thread([event = event_, rest = packet->ready_after - waited] {
          std::this_thread::sleep_for(rest);
          event->signal();
        }).detach();
      }
      return 0u;
    }
    // The sleep happens once per index, and again only after another index has stalled; with a
    // single repeating packet it stalls only in the first round.
    if (packet->stall_before.count() > 0 && stalled_ != next_) {
      stalled_ = next_;
      std::this_thread::sleep_for(packet->stall_before);
    }
    return frames_of(*packet);
  }

  LoopbackResult<CapturePacket> get_buffer() override {
    if (fails(FakeCall::kGetBuffer)) return std::unexpected(failure(script_));
    const FakePacket* packet = current();
    if (packet == nullptr) return std::unexpected(LoopbackError{"no packet"});
    // null_data still reports the packet's frame count, so a caller sees frames with no sample
    // pointer.
    return CapturePacket{packet->null_data ? nullptr : packet->samples.data(), frames_of(*packet),
                         packet->flags};
  }

  LoopbackResult<void> release_buffer(std::uint32_t frames) override {
    if (fails(FakeCall::kReleaseBuffer)) return std::unexpected(failure(script_));
    const FakePacket* packet = current();
    // Only a release of exactly the current packet's frame count advances the script.
    if (packet == nullptr || frames != frames_of(*packet)) {
      return std::unexpected(LoopbackError{"bad release"});
    }
    ++next_;
    if (script_.repeat_packets && next_ == script_.packets.size()) {
      next_ = 0;
      round_done_ = true;
    }
    owner_.packets_released_.fetch_add(1);
    // After a wrap next_ is 0, so this still signals, and that wake-up meets the round_done_ zero.
    if (current()) event_->signal();
    return {};
  }

  bool keeps_time() const override { return script_.keeps_time; }

 private:
  const FakePacket* current() const {
    return next_ < script_.packets.size() ? &script_.packets[next_] : nullptr;
  }
  static std::uint32_t frames_of(const FakePacket& packet) {
    // Without an explicit count, two samples make one frame: 960 samples give 480 frames.
    return packet.frames.value_or(static_cast<std::uint32_t>(packet.samples.size() / 2));
  }
  // Loop calls succeed `fail_after` times in total before the scripted one fails.
  bool fails(FakeCall call) {
    // Only calls of the scripted kind are counted. With fail_after 2 and kGetBuffer, two
    // get_buffer calls succeed and the third and all later ones fail, since a failing call no
    // longer advances the count.
    if (script_.failing_call != call) return false;
    if (loop_calls_ < script_.fail_after) {
      ++loop_calls_;
      return false;
    }
    return true;
  }

  FakeLoopback& owner_;
  FakeLoopbackScript script_;
  std::shared_ptr<LoopbackEvent> event_;
  const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
  std::size_t next_ = 0;
  // SIZE_MAX matches no packet index, so the first stall and first announcement always happen.
  std::size_t stalled_ = SIZE_MAX;
  std::size_t announced_ = SIZE_MAX;
  bool round_done_ = false;
  std::uint32_t loop_calls_ = 0;
};

class FakeAudioClient final : public AudioClient {
 public:
  FakeAudioClient(FakeLoopback& owner, FakeLoopbackScript script, LoopbackTarget target)
      : owner_(owner), script_(std::move(script)) {
    // The client is counted alive and listed under the owner's lock for as long as it exists; the
    // destructor undoes both and counts one release.
    owner_.alive_.fetch_add(1);
    std::lock_guard g(owner_.lock_);
    owner_.live_.emplace(this, target);
  }
  ~FakeAudioClient() override {
    {
      std::lock_guard g(owner_.lock_);
      owner_.live_.erase(this);
    }
    owner_.alive_.fetch_sub(1);
    owner_.released_.fetch_add(1);
  }

  LoopbackResult<void> initialize(const ClientSettings& settings) override {
    // Unlike the loop calls, setup calls fail on the first try, ignoring fail_after.
    if (script_.failing_call == FakeCall::kInitialize) return std::unexpected(failure(script_));
    // Only 48 kHz stereo is accepted, which is also what frames_of assumes.
    if (settings.format.samples_per_sec != 48000 || settings.format.channels != 2) {
      return std::unexpected(LoopbackError{"bad format"});
    }
    return {};
  }
  LoopbackResult<void> set_event_handle(std::shared_ptr<LoopbackEvent> event) override {
    if (script_.failing_call == FakeCall::kSetEventHandle) {
      return std::unexpected(failure(script_));
    }
    event_ = std::move(event);
    return {};
  }
  LoopbackResult<std::unique_ptr<CaptureClient>> capture_client() override {
    if (script_.failing_call == FakeCall::kCaptureClient) return std::unexpected(failure(script_));
    // A success holding a null client, unlike kCaptureClient's error.
    if (script_.failing_call == FakeCall::kCaptureClientEmpty) {
      return std::unique_ptr<CaptureClient>();
    }
    // Receives the event given to set_event_handle, so that call has to come first.
    return std::make_unique<FakeCaptureClient>(owner_, script_, event_);
  }
  LoopbackResult<void> start() override {
    if (script_.failing_call == FakeCall::kStart) return std::unexpected(failure(script_));
    owner_.started_.fetch_add(1);
    // Signals the event at start only when there is something to capture, so set_event_handle must
    // precede start when packets are scripted.
    if (!script_.packets.empty()) event_->signal();
    return {};
  }
  void stop() override { owner_.stopped_.fetch_add(1); }

 private:
  FakeLoopback& owner_;
  FakeLoopbackScript script_;
  std::shared_ptr<LoopbackEvent> event_;
};

class FakeOperation final : public ActivationOperation {
 public:
  FakeOperation(FakeLoopback& owner, FakeLoopbackScript script, LoopbackTarget target)
      : owner_(owner), script_(std::move(script)), target_(target) {}

  LoopbackResult<std::unique_ptr<AudioClient>> activate_result() override {
    if (script_.activation == FakeActivation::kResultFails) {
      return std::unexpected(failure(script_));
    }
    if (script_.activation == FakeActivation::kResultEmpty) return std::unique_ptr<AudioClient>();
    return std::make_unique<FakeAudioClient>(owner_, script_, target_);
  }

 private:
  FakeLoopback& owner_;
  FakeLoopbackScript script_;
  LoopbackTarget target_;
};

// Only later activations see the new script, since each activation copies it.
void FakeLoopback::set_script(FakeLoopbackScript script) {
  std::lock_guard g(lock_);
  script_ = std::move(script);
}

std::optional<LoopbackTarget> FakeLoopback::last_target() const {
  std::lock_guard g(lock_);
  return last_target_;
}

std::vector<LoopbackTarget> FakeLoopback::live_targets() const {
  std::lock_guard g(lock_);
  std::vector<LoopbackTarget> targets;
  for (const auto& [client, target] : live_) targets.push_back(target);
  return targets;
}

LoopbackResult<std::unique_ptr<ActivationOperation>> FakeLoopback::activate(
    const LoopbackTarget& target, ActivationCompletion& completion) {
  FakeLoopbackScript script;
  {
    std::lock_guard g(lock_);
    script = script_;
    last_target_ = target;
  }
  activations_.fetch_add(1);
  switch (script.activation) {
    case FakeActivation::kActivateFails:
      return std::unexpected(failure(script));
    case FakeActivation::kNoOperation:
      return std::unique_ptr<ActivationOperation>();
    // The operation is returned but the completion is never called.
    case FakeActivation::kNeverComplete:
      break;
    case FakeActivation::kCompleteInline:
      // Here completion happens before activate has even returned the operation.
      completion.activate_completed();
      break;
    default: {
      // The reference taken here keeps the completion alive for the detached thread until it
      // releases it after completing.
      completion.add_ref();
      std::thread([&completion, delay = script.completion_delay] {
        std::this_thread::sleep_for(delay);
        completion.activate_completed();
        completion.release();
      }).detach();
      break;
    }
  }
  // Gets the script and target by value, so later set_script calls do not change the objects that
  // follow from this activation.
  return std::make_unique<FakeOperation>(*this, std::move(script), target);
}

}  // namespace ql::platform::fake
