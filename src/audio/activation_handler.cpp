/*
 * Implements a reference-counted completion object. When the loopback layer calls
 * `activate_completed`, it sends one message on the stored channel and drops the sender. The count
 * is atomic, and the object deletes itself on its last release. The interface query hands out this
 * object for the identity and completion identifiers, adding a reference each time.
 */
#include "audio/activation_handler.h"

#include <utility>

namespace ql::audio {

ActivationHandler* ActivationHandler::create(common::Sender<ActivationCompleted> completion) {
  // Starts with a count of 1, owned by the caller.
  return new ActivationHandler(std::move(completion));
}

ActivationHandler::ActivationHandler(common::Sender<ActivationCompleted> completion)
    : completion_(std::move(completion)) {}

// Relaxed ordering is enough because the caller already holds a reference, so the object cannot
// vanish during the increment.
void ActivationHandler::add_ref() { count_.fetch_add(1, std::memory_order_relaxed); }

void ActivationHandler::release() {
  // `fetch_sub` returns the old count, so 1 means this was the last reference; acq_rel orders
  // earlier uses before the delete.
  if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void ActivationHandler::activate_completed() {
  std::lock_guard g(lock_);
  // A second call finds the sender already gone and sends nothing.
  if (!completion_) return;
  (void)completion_->send(ActivationCompleted{});
  // Dropping the sender after the send makes the step happen once only.
  completion_.reset();
}

HResult ActivationHandler::query_interface(const Guid* iid, void** out) {
  if (iid == nullptr || out == nullptr) return kEPointer;
  if (*iid == kIidUnknown || *iid == kIidInspectable || *iid == kIidAgileObject) {
    add_ref();
    *out = this;
    return kSOk;
  }
  if (*iid == kIidCompletionHandler) {
    add_ref();
    *out = static_cast<platform::ActivationCompletion*>(this);
    return kSOk;
  }
  *out = nullptr;
  return kENoInterface;
}

HResult ActivationHandler::get_iids(std::uint32_t* count, Guid** iids) {
  if (count == nullptr || iids == nullptr) return kEPointer;
  *count = 0;
  *iids = nullptr;
  return kSOk;
}

HResult ActivationHandler::get_runtime_class_name(const char** name) {
  if (name == nullptr) return kEPointer;
  *name = nullptr;
  return kSOk;
}

HResult ActivationHandler::get_trust_level(std::int32_t* level) {
  if (level == nullptr) return kEPointer;
  *level = 0;
  return kSOk;
}

}  // namespace ql::audio
