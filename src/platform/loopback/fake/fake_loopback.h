// A scriptable in-memory loopback layer for the audio logic's tests.
//
// A test sets a `FakeLoopbackScript` (how the activation goes, which calls fail, the packets to
// deliver) and reads back what the logic did through the counters. Each activation gets a copy of
// the script current at that moment. Packets are delivered in order, one per `get_buffer`; the
// event is signalled when the client starts and after every released packet while packets
// remain. A packet may stall the audio thread before it is handed out, as if the process was
// suspended.
//
// Thread-safety: every method may be called from any thread; the completion runs on a short
// thread of the fake's own (or inside `activate`, when so scripted).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/loopback/loopback.h"

namespace ql::platform::fake {

enum class FakeActivation {
  kSucceed,         // completes on another thread; the result is a client
  kCompleteInline,  // completes inside `activate`, before it returns
  kActivateFails,   // `activate` itself fails
  kNoOperation,     // `activate` succeeds without an operation
  kNeverComplete,   // the completion is never called
  kResultFails,     // completes, but the result is an error
  kResultEmpty,     // completes, but the result holds no client
};

// Calls of the client that a script can make fail.
enum class FakeCall {
  kInitialize,
  kSetEventHandle,
  kCaptureClient,
  kCaptureClientEmpty,  // success without an object
  kStart,
  kNextPacketSize,
  kGetBuffer,
  kReleaseBuffer,
};

struct FakePacket {
  std::vector<float> samples;  // interleaved stereo; frames = size / 2 unless `frames` is set
  std::optional<std::uint32_t> frames;
  std::uint32_t flags = 0;
  bool null_data = false;
  // The audio thread sleeps once when it first asks for this packet's size.
  std::chrono::milliseconds stall_before{0};
  // The packet is not there before this long after the capture client was made (late sound).
  std::chrono::milliseconds ready_after{0};
};

struct FakeLoopbackScript {
  FakeActivation activation = FakeActivation::kSucceed;
  std::chrono::milliseconds completion_delay{0};
  std::optional<FakeCall> failing_call;
  // For calls of the capture loop: how many times the call succeeds before failing.
  std::uint32_t fail_after = 0;
  std::string error_message = "fake failure";
  LoopbackErrorKind error_kind = LoopbackErrorKind::kFailed;
  // What the capture client's `keeps_time` answers.
  bool keeps_time = false;
  std::vector<FakePacket> packets;
  // When set, packets are repeated from the start forever, one round per wake-up.
  bool repeat_packets = false;
};

class FakeLoopback final : public Loopback {
 public:
  void set_script(FakeLoopbackScript script);

  LoopbackResult<std::unique_ptr<ActivationOperation>> activate(
      const LoopbackTarget& target, ActivationCompletion& completion) override;

  // What the logic did.
  std::uint32_t activations() const { return activations_.load(); }
  std::optional<LoopbackTarget> last_target() const;
  std::uint32_t clients_started() const { return started_.load(); }
  std::uint32_t clients_stopped() const { return stopped_.load(); }
  // Clients destroyed (the logic released them).
  std::uint32_t clients_released() const { return released_.load(); }
  std::uint32_t packets_released() const { return packets_released_.load(); }
  // Clients alive right now, and the targets they were activated for.
  std::int32_t clients_alive() const { return alive_.load(); }
  std::vector<LoopbackTarget> live_targets() const;

 private:
  friend class FakeAudioClient;
  friend class FakeCaptureClient;

  mutable std::mutex lock_;
  FakeLoopbackScript script_;                        // Guarded by lock_.
  std::optional<LoopbackTarget> last_target_;        // Guarded by lock_.
  std::multimap<const void*, LoopbackTarget> live_;  // Guarded by lock_.
  std::atomic<std::uint32_t> activations_{0};
  std::atomic<std::uint32_t> started_{0};
  std::atomic<std::uint32_t> stopped_{0};
  std::atomic<std::uint32_t> released_{0};
  std::atomic<std::uint32_t> packets_released_{0};
  std::atomic<std::int32_t> alive_{0};
};

}  // namespace ql::platform::fake
