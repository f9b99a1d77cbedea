/*
 * Tests ActivationHandler, a reference-counted COM-style object that answers interface queries
 * from a fixed table and sends an ActivationCompleted through a channel when activation completes.
 * Each test creates it with the sending end of a channel and holds the receiver. Every reference
 * the handler hands out is balanced with release(), ending with the one from create(). The checks
 * cover the query table, null-pointer arguments, a single message from concurrent completions, and
 * completions that arrive after the receiver is gone.
 */
#include "audio/activation_handler.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ql::audio {
namespace {

// One row of the query table: the interface id asked for, the expected HResult, and which pointer
// should come back.
struct QueryCase {
  const char* name;
  Guid iid;
  HResult result;
  enum { kIdentity, kCompletion, kNull } answer;
};

TEST(ActivationHandler, AnswersTheInterfaceTableAndCountsReferences) {
  const QueryCase cases[] = {
      {"IUnknown", kIidUnknown, kSOk, QueryCase::kIdentity},
      {"IInspectable", kIidInspectable, kSOk, QueryCase::kIdentity},
      {"IAgileObject", kIidAgileObject, kSOk, QueryCase::kIdentity},
      {"completion handler", kIidCompletionHandler, kSOk, QueryCase::kCompletion},
      {"IMarshal (no marshaler here)", kIidMarshal, kENoInterface, QueryCase::kNull},
      {"IWeakReferenceSource", kIidWeakReferenceSource, kENoInterface, QueryCase::kNull},
      {"unknown", Guid{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, kENoInterface,
       QueryCase::kNull},
  };
  auto [sender, receiver] = common::make_channel<ActivationCompleted>();
  ActivationHandler* handler = ActivationHandler::create(std::move(sender));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t before = handler->reference_count();
    // A non-null sentinel lets the test tell that a failed query wrote nullptr instead of leaving
    // out untouched.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(handler->query_interface(&c.iid, &out), c.result);
    switch (c.answer) {
      case QueryCase::kIdentity:
        EXPECT_EQ(out, static_cast<void*>(handler));
        EXPECT_EQ(handler->reference_count(), before + 1);
        // Each successful query added one reference. Releasing it brings the count back to
        // `before` for the next case.
        handler->release();
        break;
      case QueryCase::kCompletion:
        // The completion interface comes back as the ActivationCompletion base subobject, whose
        // address can differ from the handler's own under multiple inheritance.
        EXPECT_EQ(out, static_cast<void*>(static_cast<platform::ActivationCompletion*>(handler)));
        EXPECT_EQ(handler->reference_count(), before + 1);
        handler->release();
        break;
      case QueryCase::kNull:
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(handler->reference_count(), before);
        break;
    }
  }
  // Drops the reference taken by create().
  handler->release();
}

TEST(ActivationHandler, NullPointersGiveEPointerAndWriteNothing) {
  auto [sender, receiver] = common::make_channel<ActivationCompleted>();
  ActivationHandler* handler = ActivationHandler::create(std::move(sender));
  void* out = reinterpret_cast<void*>(0x1);
  // A null interface id fails with E_POINTER and leaves the out pointer as it was. A null out
  // pointer fails too. Neither adds a reference, so the count stays at create's 1.
  EXPECT_EQ(handler->query_interface(nullptr, &out), kEPointer);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(handler->query_interface(&kIidUnknown, nullptr), kEPointer);
  EXPECT_EQ(handler->reference_count(), 1u);

  std::uint32_t count = 5;
  Guid* iids = reinterpret_cast<Guid*>(0x1);
  EXPECT_EQ(handler->get_iids(&count, nullptr), kEPointer);
  // With valid pointers, get_iids reports an empty list: count 0 and a null array, overwriting the
  // preset 5 and the sentinel.
  EXPECT_EQ(handler->get_iids(&count, &iids), kSOk);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(iids, nullptr);
  const char* name = "x";
  EXPECT_EQ(handler->get_runtime_class_name(nullptr), kEPointer);
  EXPECT_EQ(handler->get_runtime_class_name(&name), kSOk);
  EXPECT_EQ(name, nullptr);
  std::int32_t level = 9;
  EXPECT_EQ(handler->get_trust_level(nullptr), kEPointer);
  EXPECT_EQ(handler->get_trust_level(&level), kSOk);
  EXPECT_EQ(level, 0);
  handler->release();
}

TEST(ActivationHandler, CompletesOnceFromManyThreads) {
  auto [sender, receiver] = common::make_channel<ActivationCompleted>();
  ActivationHandler* handler = ActivationHandler::create(std::move(sender));
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    // Each thread holds its own reference, so the handler stays alive while that thread calls
    // activate_completed and releases.
    handler->add_ref();
    callers.emplace_back([handler] {
      handler->activate_completed();
      handler->release();
    });
  }
  for (auto& t : callers) t.join();
  // Eight concurrent completions produce exactly one message.
  EXPECT_TRUE(receiver.recv_timeout(std::chrono::seconds(1)).has_value());
  // The sending end went with the first completion: the channel is closed, not just empty.
  auto second = receiver.try_recv();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), common::RecvError::kClosed);
  handler->release();
}

TEST(ActivationHandler, CompletionAfterTheWaiterLeftIsAccepted) {
  auto [sender, receiver] = common::make_channel<ActivationCompleted>();
  ActivationHandler* handler = ActivationHandler::create(std::move(sender));
  { auto gone = std::move(receiver); }
  handler->activate_completed();  // must neither fail nor crash
  handler->activate_completed();
  handler->release();
}

}  // namespace
}  // namespace ql::audio
