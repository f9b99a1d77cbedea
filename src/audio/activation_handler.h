// The completion object of one sound-capture activation.
//
// Lifetime: reference counted with an atomic count that starts at 1, the reference of the audio
// thread that creates it; the loopback layer takes its own references while it may still call
// it. The last `release`, on whichever thread, frees the object. Ordering: the first
// `activate_completed` takes the stored sending end under `lock_` and sends the one completion
// message; every later call finds nothing and only returns. The object also answers the
// interface queries of the component model it was designed for (identifiers kept as data); only
// the identity and the completion interface are meaningful on this platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/channel.h"
#include "platform/loopback/loopback.h"

namespace ql::audio {

// The one message of the completion channel.
struct ActivationCompleted {};

// A 128-bit interface identifier.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
  friend bool operator==(const Guid&, const Guid&) = default;
};

using HResult = std::int32_t;
inline constexpr HResult kSOk = 0;
inline constexpr HResult kENoInterface = static_cast<HResult>(0x80004002);
inline constexpr HResult kEPointer = static_cast<HResult>(0x80004003);

inline constexpr Guid kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidInspectable{
    0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};
inline constexpr Guid kIidAgileObject{
    0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};
inline constexpr Guid kIidCompletionHandler{
    0x41D949AB, 0x9862, 0x444A, {0x80, 0xF6, 0xC2, 0x61, 0x33, 0x4D, 0xA5, 0xEB}};
inline constexpr Guid kIidMarshal{0x00000003, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidWeakReferenceSource{
    0x00000038, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class ActivationHandler final : public platform::ActivationCompletion {
 public:
  // A new handler holding `completion`, with one reference (the caller's).
  static ActivationHandler* create(common::Sender<ActivationCompleted> completion);

  ActivationHandler(const ActivationHandler&) = delete;
  ActivationHandler& operator=(const ActivationHandler&) = delete;

  void add_ref() override;
  void release() override;
  // Runs on the loopback layer's thread. Sends the completion message once; a send to a thread
  // that stopped waiting is ignored.
  void activate_completed() override;

  // Null `iid` or `out` gives kEPointer and writes nothing. The identity (IUnknown, IInspectable,
  // IAgileObject) answers this object as `ActivationHandler*`; the completion interface answers
  // it as `platform::ActivationCompletion*`; both add a reference. Anything else, including the
  // marshaling and weak-reference interfaces that have no meaning here, writes null and gives
  // kENoInterface.
  HResult query_interface(const Guid* iid, void** out);

  // The inspection queries of the identity: no interfaces, no class name, base trust level.
  HResult get_iids(std::uint32_t* count, Guid** iids);
  HResult get_runtime_class_name(const char** name);
  HResult get_trust_level(std::int32_t* level);

  // The current reference count, for tests.
  std::uint32_t reference_count() const { return count_.load(); }

 private:
  explicit ActivationHandler(common::Sender<ActivationCompleted> completion);
  ~ActivationHandler() = default;

  std::atomic<std::uint32_t> count_{1};
  std::mutex lock_;  // Makes taking the sending end a once-only step. Taken alone.
  std::optional<common::Sender<ActivationCompleted>> completion_;  // Guarded by lock_.
};

// Holds one reference to a handler and gives it back on destruction.
struct ActivationHandlerRelease {
  void operator()(ActivationHandler* handler) const { handler->release(); }
};

}  // namespace ql::audio
