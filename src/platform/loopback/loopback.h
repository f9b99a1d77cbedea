// Process-loopback sound capture, as the audio logic sees it.
//
// The logic asks for one activation per capture: `Loopback::activate` starts it and returns an
// operation at once; the backend later calls the `ActivationCompletion` it was given, from a
// thread of its own, and the logic then takes the activated `AudioClient` from the operation.
// The client is set up in a fixed order (initialize, event, capture client, start) and then
// drained packet by packet: "next packet size, get buffer, release buffer", woken by the
// `LoopbackEvent` the logic handed it.
//
// Ownership: the logic owns every object it gets back (`std::unique_ptr`) and releases them in the
// order capture client, event, audio client, operation. A backend keeps whatever it shares among
// them alive by itself. The completion object is reference counted: a backend that keeps it past
// `activate` takes a reference with `add_ref` and gives it back with `release`.
//
// Threads: every method of the operation, the client and the capture client is called from the
// one audio thread that activated them. `ActivationCompletion::activate_completed` and
// `LoopbackEvent::signal` may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace ql::platform {

// Which sound a capture takes: the process tree of `pid` only, or everything but that tree.
enum class LoopbackMode : std::uint32_t {
  kIncludeTargetTree = 0,
  kExcludeTargetTree = 1,
};

struct LoopbackTarget {
  std::uint32_t pid = 0;
  LoopbackMode mode = LoopbackMode::kExcludeTargetTree;
};

enum class LoopbackErrorKind {
  kFailed,
  // The target's sound cannot be told apart from another program's (programs in sandboxes that
  // state the same process id): capturing would risk taking sound the user did not choose.
  kTargetNotSeparable,
};

// A failed call. `message` is the sound system's own text for the failure, without any code.
struct LoopbackError {
  std::string message;
  LoopbackErrorKind kind = LoopbackErrorKind::kFailed;
};

template <class T>
using LoopbackResult = std::expected<T, LoopbackError>;

// The only format the logic asks for: 32-bit float, two interleaved channels, 48 kHz.
struct CaptureFormat {
  std::uint16_t format_tag = 3;  // IEEE float
  std::uint16_t channels = 2;
  std::uint32_t samples_per_sec = 48000;
  std::uint32_t avg_bytes_per_sec = 384000;
  std::uint16_t block_align = 8;
  std::uint16_t bits_per_sample = 32;
};

// Settings of `AudioClient::initialize`. The share mode, stream flags and timing values are those
// of the shared-mode, event-driven loopback client the logic was designed around; a backend uses
// what applies to it and checks the format.
struct ClientSettings {
  std::uint32_t share_mode = 0;                  // shared
  std::uint32_t stream_flags = 0x80060000;       // autoconvert, event callback, loopback
  std::int64_t buffer_duration_hns = 2'000'000;  // 200 ms in 100-ns units
  std::int64_t periodicity_hns = 0;
  CaptureFormat format;
};

// A packet flag: the packet is silence, whatever its data says.
inline constexpr std::uint32_t kPacketFlagSilent = 2;

// One packet as `get_buffer` hands it out. `data` (may be null) holds `frames` × channels floats
// and stays valid until `release_buffer`.
struct CapturePacket {
  const float* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
};

// An auto-reset event: `signal` wakes one `wait_for` (or the next one); a wait consumes it.
class LoopbackEvent {
 public:
  void signal() {
    {
      std::lock_guard g(lock_);
      signalled_ = true;
    }
    cv_.notify_one();
  }

  // True when the event was signalled within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock g(lock_);
    if (!cv_.wait_for(g, timeout, [this] { return signalled_; })) return false;
    signalled_ = false;
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool signalled_ = false;  // Guarded by lock_.
};

// Called once by the backend when an activation has finished, successfully or not.
// Runs on a backend thread; may run before `Loopback::activate` has returned.
class ActivationCompletion {
 public:
  virtual void add_ref() = 0;
  virtual void release() = 0;
  virtual void activate_completed() = 0;

 protected:
  ~ActivationCompletion() = default;
};

class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  // Frames in the next packet; 0 when none is ready.
  virtual LoopbackResult<std::uint32_t> next_packet_size() = 0;
  virtual LoopbackResult<CapturePacket> get_buffer() = 0;
  // Gives back the packet of the last `get_buffer`; `frames` must be its frame count.
  virtual LoopbackResult<void> release_buffer(std::uint32_t frames) = 0;
  // True when the capture keeps time by its own clock: it hands out silence for every span that
  // had no sound, so a pause between packets only means that sound is late and still coming.
  // The logic then never inserts silence of its own. False: nothing is delivered while the target
  // is silent, and the logic fills the time.
  virtual bool keeps_time() const { return false; }
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual LoopbackResult<void> initialize(const ClientSettings& settings) = 0;
  // The client signals `event` whenever a packet may be ready or a call would now fail.
  virtual LoopbackResult<void> set_event_handle(std::shared_ptr<LoopbackEvent> event) = 0;
  // A null pointer is a success without an object.
  virtual LoopbackResult<std::unique_ptr<CaptureClient>> capture_client() = 0;
  virtual LoopbackResult<void> start() = 0;
  virtual void stop() = 0;
};

class ActivationOperation {
 public:
  virtual ~ActivationOperation() = default;
  // The activated client, after the completion was called. A null pointer means the activation
  // succeeded without giving a client.
  virtual LoopbackResult<std::unique_ptr<AudioClient>> activate_result() = 0;
};

// Thread-safety: `activate` may be called from any number of threads at once.
class Loopback {
 public:
  virtual ~Loopback() = default;
  // Starts an activation for `target`. A null operation is a success without an object.
  virtual LoopbackResult<std::unique_ptr<ActivationOperation>> activate(
      const LoopbackTarget& target, ActivationCompletion& completion) = 0;
};

// The real backend of this build (the build links one file that defines it, such as
// pulse/loopback_factory_pulse.cpp).
std::unique_ptr<Loopback> make_loopback();

}  // namespace ql::platform
