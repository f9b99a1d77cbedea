// One contract for every loopback backend: the in-memory fake and the sound-server backend
// (against the suite's private server, with a player of our own as the target).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "loopback/pulse_test_support.h"
#include "platform/loopback/fake/fake_loopback.h"
#include "platform/loopback/pulse/loopback_pulse.h"

namespace ql::platform {
namespace {

using namespace std::chrono_literals;

// A completion that counts its references and calls.
class CountingCompletion final : public ActivationCompletion {
 public:
  // The counters are atomic because the backend may call these from its own threads while the test
  // polls them.
  void add_ref() override { ++references; }
  void release() override { --references; }
  void activate_completed() override { ++completions; }
  // Starts at 1 for the test's own hold, so a count back at 1 means the backend released every
  // reference it added.
  std::atomic<int> references{1};
  std::atomic<int> completions{0};
};

struct FakeLoopbackBackend {
  FakeLoopbackBackend() {
    fake::FakeLoopbackScript script;
    // A single packet of 0.5 samples, repeated so the fake keeps delivering for as long as the
    // test reads.
    script.packets = {fake::FakePacket{std::vector<float>(960, 0.5f), {}}};
    script.repeat_packets = true;
    fake->set_script(script);
  }
  std::shared_ptr<fake::FakeLoopback> fake = std::make_shared<fake::FakeLoopback>();
  bool ready() const { return true; }
  Loopback& loopback() { return *fake; }
  LoopbackTarget playing_target() { return {4242, LoopbackMode::kIncludeTargetTree}; }
};

struct PulseLoopbackBackend {
  PulseLoopbackBackend() {
    // A 60-second tone, so the player is still playing through the test's read loop of up to 15 s.
    tone_ok = ql::testing::write_tone(dir.path() / "tone.wav", 440, 60);
    player = std::make_unique<ql::testing::ChildProcess>(
        std::vector<std::string>{"paplay", (dir.path() / "tone.wav").string()});
  }
  // False when sox failed or paplay did not start; each test asserts this first, so a missing tool
  // fails before any capture.
  bool ready() const { return tone_ok && player->pid() > 0; }
  Loopback& loopback() { return *pulse; }
  LoopbackTarget playing_target() {
    return {static_cast<std::uint32_t>(player->pid()), LoopbackMode::kIncludeTargetTree};
  }
  ql::testing::TempDir dir;
  bool tone_ok = false;
  std::unique_ptr<ql::testing::ChildProcess> player;
  // Declared last, so it is destroyed first: the loopback goes before the player is ended and the
  // tone file's directory is removed.
  std::unique_ptr<Loopback> pulse = pulse::make_pulse_loopback();
};

template <class Backend>
class LoopbackContract : public ::testing::Test {
 protected:
  // A fresh backend per test, built before each test body runs.
  Backend backend_;
};

using Backends = ::testing::Types<FakeLoopbackBackend, PulseLoopbackBackend>;
// Each TYPED_TEST below runs once for the fake and once for the sound-server backend.
TYPED_TEST_SUITE(LoopbackContract, Backends);

TYPED_TEST(LoopbackContract, ActivatesDeliversPacketsAndGivesBackItsReferences) {
  ASSERT_TRUE(this->backend_.ready());
  CountingCompletion completion;
  {
    // The operation, client and capture live in this block, so they are destroyed before the
    // reference count is checked after it.
    auto operation =
        this->backend_.loopback().activate(this->backend_.playing_target(), completion);
    ASSERT_TRUE(operation.has_value()) << operation.error().message;
    ASSERT_TRUE(*operation);
    // Activation completes asynchronously; activate_result is read only after the completion has
    // been called.
    ASSERT_TRUE(ql::testing::eventually([&] { return completion.completions == 1; }));

    auto client = (*operation)->activate_result();
    ASSERT_TRUE(client.has_value()) << client.error().message;
    ASSERT_TRUE(*client);
    ASSERT_TRUE((*client)->initialize(ClientSettings{}).has_value());
    auto event = std::make_shared<LoopbackEvent>();
    ASSERT_TRUE((*client)->set_event_handle(event).has_value());
    auto capture = (*client)->capture_client();
    ASSERT_TRUE(capture.has_value());
    ASSERT_TRUE(*capture);
    ASSERT_TRUE((*client)->start().has_value());

    std::uint64_t frames = 0;
    bool checked_bad_release = false;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Reads until 4800 frames arrive or 15 s pass; a timed-out wait only tries again.
    while (frames < 4800 && std::chrono::steady_clock::now() < deadline) {
      if (!event->wait_for(30ms)) continue;
      for (;;) {
        auto size = (*capture)->next_packet_size();
        ASSERT_TRUE(size.has_value()) << size.error().message;
        // A size of 0 means nothing is queued; the loop goes back to waiting on the event.
        if (*size == 0) break;
        auto packet = (*capture)->get_buffer();
        ASSERT_TRUE(packet.has_value()) << packet.error().message;
        EXPECT_EQ(packet->frames, *size);
        // A packet flagged silent may come without data.
        EXPECT_TRUE(packet->data != nullptr || (packet->flags & kPacketFlagSilent));
        if (!checked_bad_release) {
          // Releasing more frames than were obtained must be refused, and only once; the packet
          // stays held, so the correct release below still succeeds.
          EXPECT_FALSE((*capture)->release_buffer(packet->frames + 1).has_value());
          checked_bad_release = true;
        }
        ASSERT_TRUE((*capture)->release_buffer(packet->frames).has_value());
        frames += packet->frames;
      }
    }
    EXPECT_GE(frames, 4800u);
    (*client)->stop();
  }
  // Everything released: the backend holds no reference to the completion any more.
  EXPECT_TRUE(ql::testing::eventually([&] { return completion.references == 1; }));
  // Exactly one completion: activation must not call it a second time.
  EXPECT_EQ(completion.completions, 1);
}

TYPED_TEST(LoopbackContract, RefusesAFormatItCannotDeliver) {
  ASSERT_TRUE(this->backend_.ready());
  CountingCompletion completion;
  {
    auto operation =
        this->backend_.loopback().activate(this->backend_.playing_target(), completion);
    ASSERT_TRUE(operation.has_value() && *operation);
    ASSERT_TRUE(ql::testing::eventually([&] { return completion.completions == 1; }));
    auto client = (*operation)->activate_result();
    ASSERT_TRUE(client.has_value() && *client);
    ClientSettings settings;
    // Only the sample rate is changed from the defaults, so the refusal must come from the 44100
    // Hz rate.
    settings.format.samples_per_sec = 44100;
    auto initialized = (*client)->initialize(settings);
    ASSERT_FALSE(initialized.has_value());
    EXPECT_FALSE(initialized.error().message.empty());
  }
  // References are given back even when initialize failed.
  EXPECT_TRUE(ql::testing::eventually([&] { return completion.references == 1; }));
}

}  // namespace
}  // namespace ql::platform
