/*
 * Drives dispatch_command directly with page calls built by hand on fake desktop, loopback and
 * system layers. It checks which names the dispatcher takes, how it checks arguments and missing
 * state, and what it answers. It also checks how a dead page process ends sessions and leads to a
 * reload. Each call's reply is caught through a promise that the call's responder fulfils, so the
 * test can wait for replies made on other threads. The byte layouts of audio and frame replies are
 * checked last.
 */
#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/env_guard.h"
#include "app/page_recovery.h"
#include "app/setup.h"
#include "capture/frame_wait.h"
#include "platform/desktop/fake/fake_desktop.h"
#include "platform/loopback/fake/fake_loopback.h"
#include "platform/system/fake/fake_system.h"
#include "platform/shell/fake/fake_shell.h"

namespace ql::app {
namespace {

using common::Json;
using platform::Bytes;
using platform::PageCall;
using platform::Reply;
using platform::fake::FakeLoopbackScript;
using platform::fake::FakePacket;
using platform::fake::FakeShell;

// A 32 by 32 icon of four bytes per pixel, every byte 255, passed to setup_app.
const platform::IconImage kIcon{std::vector<std::uint8_t>(32 * 32 * 4, 255), 32, 32};

struct Answer {
  bool handled = false;
  std::optional<Reply> reply;
};

class DispatchTest : public ::testing::Test {
 protected:
  // Each test gets new fakes and a full setup_app on them, so no capture or sound state carries
  // over from one test into the next.
  void SetUp() override {
    desktop = std::make_shared<platform::fake::FakeDesktop>();
    loopback = std::make_shared<platform::fake::FakeLoopback>();
    shell = std::make_shared<FakeShell>();
    ASSERT_TRUE(setup_app(
        shell, "1.0.18", kIcon,
        PlatformLayers{desktop, loopback, std::make_shared<platform::fake::FakeSystem>()}));
  }

  // Dispatches one call and waits (bounded) for its one reply.
  Answer call(const std::string& command, std::variant<Json, Bytes> payload,
              std::shared_ptr<FakeShell> on = nullptr) {
    // The promise sits behind a shared pointer so the responder can be copied and a late reply
    // still finds a live promise after this method returns.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    // The caller is the main window's top-level page at the local server, on the fixture's shell
    // unless another one is given through on.
    PageCall c{command, std::move(payload),
               platform::CallerIdentity{"main", true, "http://localhost:3100/", false},
               on ? on : shell,
               platform::Responder([promise](Reply r) { promise->set_value(std::move(r)); })};
    Answer answer;
    answer.handled = dispatch_command(std::move(c));
    // A handled call gets up to 20 seconds; an unhandled one is only checked for a reply already
    // given, since it must never answer.
    if (future.wait_for(std::chrono::seconds(answer.handled ? 20 : 0)) ==
        std::future_status::ready) {
      answer.reply = future.get();
    }
    return answer;
  }

  static bool rejected(const Answer& a) { return a.reply && a.reply->kind == Reply::Kind::kReject; }
  static bool is_null(const Answer& a) {
    return a.reply && a.reply->kind == Reply::Kind::kJson && a.reply->json.is_null();
  }

  std::shared_ptr<platform::fake::FakeDesktop> desktop;
  std::shared_ptr<platform::fake::FakeLoopback> loopback;
  std::shared_ptr<FakeShell> shell;
};

// Names match byte for byte: a change of case, a trailing space, an extra letter or a bare prefix
// makes the name unknown, which gives false and no reply at all.
TEST_F(DispatchTest, MatchesNamesExactly) {
  for (const char* name :
       {"App_msg", "app_msg ", "app_msgs", "cap_frames", "", "CAP_STOP", "aud"}) {
    Answer a = call(name, Json::object({{"msg", "{}"}}));
    EXPECT_FALSE(a.handled) << name;
    EXPECT_FALSE(a.reply) << name;
  }
  EXPECT_TRUE(call("cap_stop", Json::object()).handled);
}

// Every row must be answered, and a rejection must be a string containing in_error, so each failed
// check names the argument it failed on.
TEST_F(DispatchTest, ArgumentTable) {
  struct Case {
    const char* command;
    Json payload;
    bool rejects;
    const char* in_error;  // a word the rejection must name
  };
  // Numbers must be whole and in range: 30.0 and 3e2 count as floats and fail, 4294967296 is too
  // large for maxW, and slot takes 0 to 255 or null. app_msg needs only a string, so empty or
  // unparsable text is still accepted here.
  const Case cases[] = {
      {"app_msg", Json::object(), true, "msg"},
      {"app_msg", {{"msg", nullptr}}, true, "msg"},
      {"app_msg", {{"msg", 5}}, true, "msg"},
      {"app_msg", {{"msg", ""}}, false, nullptr},
      {"app_msg", {{"msg", "not json"}}, false, nullptr},
      {"cap_start", {{"fps", 30.0}, {"maxW", 1280}, {"maxH", 720}}, true, "id"},
      {"cap_start", {{"id", "m:1"}, {"fps", 30.0}, {"maxW", 1280}, {"maxH", 720}}, true, "fps"},
      {"cap_start", {{"id", "m:1"}, {"fps", "30"}, {"maxW", 1280}, {"maxH", 720}}, true, "fps"},
      {"cap_start", {{"id", "m:1"}, {"fps", -1}, {"maxW", 1280}, {"maxH", 720}}, true, "fps"},
      {"cap_start",
       {{"id", "m:1"}, {"fps", 30}, {"maxW", 4294967296ull}, {"maxH", 720}},
       true,
       "maxW"},
      {"cap_start", {{"id", "m:1"}, {"fps", 30}, {"maxW", 1280}, {"maxH", 3e2}}, true, "maxH"},
      {"cap_frame", Json::object(), true, "after"},
      {"cap_frame", {{"after", nullptr}}, true, "after"},
      {"cap_frame", {{"after", 1.0}}, true, "after"},
      {"cap_frame", {{"after", -1}}, true, "after"},
      {"cap_thumb", {{"id", true}}, true, "id"},
      {"aud_start", {{"target", 1}}, true, "target"},
      {"aud_start", {{"target", "system"}, {"slot", 300}}, true, "slot"},
      {"aud_stop", {{"slot", 256}}, true, "slot"},
      {"aud_stop", {{"slot", -1}}, true, "slot"},
      {"aud_stop", {{"slot", 1.5}}, true, "slot"},
      {"aud_stop", {{"slot", "1"}}, true, "slot"},
      {"aud_stop", {{"slot", true}}, true, "slot"},
      {"aud_stop", {{"slot", nullptr}}, false, nullptr},
      {"aud_stop", {{"slot", 255}}, false, nullptr},
  };
  for (const Case& c : cases) {
    Answer a = call(c.command, c.payload);
    ASSERT_TRUE(a.handled && a.reply) << c.command << " " << c.payload.dump();
    EXPECT_EQ(rejected(a), c.rejects) << c.command << " " << c.payload.dump();
    if (c.rejects) {
      EXPECT_TRUE(a.reply->json.is_string());
      EXPECT_NE(a.reply->json.get<std::string>().find(c.in_error), std::string::npos)
          << a.reply->json.get<std::string>();
    }
  }
}

// A payload that is not a JSON object reads as having no keys: commands that need none still
// answer, and aud_read answers as if its session had ended.
TEST_F(DispatchTest, PayloadsThatAreNoObject) {
  for (Json payload : {Json::array({1, 2}), Json(5), Json("x"), Json()}) {
    EXPECT_TRUE(call("cap_sources", payload).reply->json.is_array()) << payload.dump();
    EXPECT_TRUE(is_null(call("cap_stop", payload))) << payload.dump();
    EXPECT_TRUE(is_null(call("aud_stop", payload))) << payload.dump();
    Answer read = call("aud_read", payload);
    ASSERT_TRUE(rejected(read));
    EXPECT_EQ(read.reply->json, "ended");
    for (const char* keyed : {"app_msg", "cap_thumb", "cap_start", "cap_frame", "aud_start"}) {
      EXPECT_TRUE(rejected(call(keyed, payload))) << keyed << " " << payload.dump();
    }
  }
  // Raw bytes are treated differently: only cap_sources and cap_stop still answer, and every other
  // command, both sound commands included, rejects them.
  const Bytes raw = {1, 2, 3};
  EXPECT_TRUE(call("cap_sources", raw).reply->json.is_array());
  EXPECT_TRUE(is_null(call("cap_stop", raw)));
  for (const char* keyed :
       {"app_msg", "cap_thumb", "cap_start", "cap_frame", "aud_start", "aud_stop", "aud_read"}) {
    EXPECT_TRUE(rejected(call(keyed, raw))) << keyed;
  }
}

// A shell on which setup_app never ran has no capture or sound state; the rejection names the
// missing state in backticks and also names the command.
TEST_F(DispatchTest, MissingStateIsRejectedNamingTheParameter) {
  auto bare = std::make_shared<FakeShell>();
  for (auto [command, name] : {std::pair{"cap_stop", "cap"},
                               {"cap_frame", "cap"},
                               {"cap_start", "cap"},
                               {"aud_stop", "aud"},
                               {"aud_read", "aud"},
                               {"aud_start", "aud"}}) {
    // The payload holds every key these commands read, so the rejection can only come from the
    // missing state.
    Answer a = call(command, Json{{"after", 0}, {"id", "m:1"}, {"target", "system"}}, bare);
    ASSERT_TRUE(rejected(a)) << command;
    const std::string text = a.reply->json.get<std::string>();
    EXPECT_NE(text.find(std::string("`") + name + "`"), std::string::npos) << text;
    EXPECT_NE(text.find(command), std::string::npos) << text;
  }
}

// After setup but before any start, reads reject with "ended" and stopping is a no-op answered
// with null.
TEST_F(DispatchTest, EndedWithoutASession) {
  for (const char* command : {"cap_frame", "aud_read"}) {
    Answer a = call(command, Json{{"after", 0}});
    ASSERT_TRUE(rejected(a)) << command;
    EXPECT_EQ(a.reply->json, "ended");
  }
  EXPECT_TRUE(is_null(call("cap_stop", Json::object())));
}

// The main page's process dies with a capture and both sound slots running: all three end at
// once, a capture started by a call that was still on its way ends before the start page loads
// again, and the start page loads after the first pause.
TEST_F(DispatchTest, PageProcessGoneEndsItsSessionsAndReloadsTheStartPage) {
  testing::EnvGuard env;
  env.set("QLCHATS_BASE", "http://localhost:3100");
  env.set("QLCHATS_AS", "again");
  // One 1920 by 1080 monitor at the origin, so the capture start below has a screen to use.
  desktop->set_monitors({{"", 1920, 1080, {0, 0, 1920, 1080}, 1}});
  FakeLoopbackScript sound;
  // The loopback fake repeats one 960-sample packet without end, so both sound clients stay alive
  // until something ends them.
  sound.packets = {FakePacket{std::vector<float>(960, 0.5f), {}}};
  sound.repeat_packets = true;
  loopback->set_script(sound);
  const Json capture{{"id", "m:1"}, {"fps", 30}, {"maxW", 640}, {"maxH", 360}};
  ASSERT_TRUE(is_null(call("cap_start", capture)));
  for (int slot : {0, 1})
    ASSERT_EQ(call("aud_start", Json{{"target", "system"}, {"slot", slot}}).reply->json, 48000);
  ASSERT_EQ(desktop->running_sessions(), 1);
  ASSERT_EQ(loopback->clients_alive(), 2);

  auto main = shell->window("main");
  // The page is moved away from the start address so that the reload can be seen by its URL
  // changing.
  main->current_url = "http://localhost:3100/elsewhere";
  const auto gone_at = std::chrono::steady_clock::now();
  // Capture sessions end before the callback returns, which is checked at once below; the sound
  // clients end later, so they are awaited.
  main->config().on_page_process_gone();
  EXPECT_EQ(desktop->running_sessions(), 0);
  for (const char* command : {"cap_frame", "aud_read"}) {
    for (int slot : {0, 1})
      EXPECT_EQ(call(command, Json{{"after", 0}, {"slot", slot}}).reply->json, "ended") << command;
  }
  EXPECT_TRUE(shell->wait_until([&] { return loopback->clients_alive() == 0; }));

  // The start is answered with null, but its session must not survive: the session count is still
  // zero after the reload.
  ASSERT_TRUE(is_null(call("cap_start", capture)));  // a start that was on its way
  // The reload goes to the start address built from the environment set above; current_url is read
  // under the shell's lock.
  ASSERT_TRUE(shell->wait_until([&] {
    std::lock_guard g(shell->lock);
    return main->current_url == "http://localhost:3100/?as=again";
  }));
  // The reload must wait at least the first pause of PageRecovery, counted from the death.
  EXPECT_GE(std::chrono::steady_clock::now() - gone_at, PageRecovery::kFirstPause);
  EXPECT_EQ(desktop->running_sessions(), 0);
}

// Texts from the desktop and sound layers reach the page unchanged as the rejection.
TEST_F(DispatchTest, CaptureStartRejectionsPassThrough) {
  Answer a = call("cap_start", Json{{"id", "x:1"}, {"fps", 30}, {"maxW", 1280}, {"maxH", 720}});
  ASSERT_TRUE(rejected(a));
  EXPECT_EQ(a.reply->json, "bad id");
  Answer b = call("aud_start", Json{{"target", "nonsense"}});
  ASSERT_TRUE(rejected(b));
  EXPECT_EQ(b.reply->json, "неизвестный источник звука");
}

// A desktop layer whose every call fails fatally.
class BrokenDesktop : public platform::Desktop {
 public:
  // Every override calls this; [[noreturn]] lets them end without a return statement.
  [[noreturn]] static void fail() { throw std::logic_error("lock poisoned"); }
  std::uint32_t own_process_id() override { fail(); }
  std::expected<std::vector<platform::MonitorInfo>, std::string> monitors() override { fail(); }
  std::vector<platform::WindowHandle> top_level_windows() override { fail(); }
  platform::WindowFacts window_facts(platform::WindowHandle) override { fail(); }
  std::optional<platform::Picture> grab(const platform::GrabTarget&) override { fail(); }
  std::expected<platform::SessionControl, platform::StartError> start_session(
      platform::SessionSettings) override {
    fail();
  }
};

// When the job behind a command throws, listing and thumbnail answer null while capture start
// rejects with text that begins with "task " and mentions panicked.
TEST(DispatchFailedJobs, ListingAndThumbnailGiveNullStartGivesTheTaskText) {
  auto shell = std::make_shared<FakeShell>();
  auto desktop = std::make_shared<BrokenDesktop>();
  ASSERT_TRUE(setup_app(shell, "1.0.18", kIcon,
                        PlatformLayers{desktop, std::make_shared<platform::fake::FakeLoopback>(),
                                       std::make_shared<platform::fake::FakeSystem>()}));
  auto run = [&](const char* command, Json payload) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    EXPECT_TRUE(dispatch_command(
        PageCall{command, payload, platform::CallerIdentity{"main", true, "", false}, shell,
                 platform::Responder([promise](Reply r) { promise->set_value(r); })}));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  };
  Reply sources = run("cap_sources", Json::object());
  EXPECT_EQ(sources.kind, Reply::Kind::kJson);
  EXPECT_TRUE(sources.json.is_null());
  Reply thumb = run("cap_thumb", Json{{"id", "m:1"}});
  EXPECT_EQ(thumb.kind, Reply::Kind::kJson);
  EXPECT_TRUE(thumb.json.is_null());
  Reply start = run("cap_start", Json{{"id", "m:1"}, {"fps", 30}, {"maxW", 1280}, {"maxH", 720}});
  ASSERT_EQ(start.kind, Reply::Kind::kReject);
  const std::string text = start.json.get<std::string>();
  EXPECT_TRUE(text.starts_with("task ") && text.find("panicked") != std::string::npos) << text;
}

TEST(ReplyEncodings, ByteLayouts) {
  // Each sample goes out as four little-endian bytes in the order given, so three samples make
  // twelve bytes and no samples make an empty reply.
  EXPECT_EQ(audio_reply_bytes({0.0f, 1.0f, -1.0f}).flatten(),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0x80, 0xBF}));
  EXPECT_EQ(audio_reply_bytes({}).size(), 0u);
  capture::PublishedFrame frame;
  frame.seq = 1;
  frame.jpeg = std::make_shared<const std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
  const platform::ReplyBytes reply = frame_reply(frame);
  // A frame reply is its seq as eight little-endian bytes followed by the JPEG: seq 1 gives a 1
  // and seven zeros, then the four JPEG bytes.
  EXPECT_EQ(reply.flatten(),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xD8, 0xFF, 0xD9}));
  // The published JPEG goes out as it is, not as a copy.
  ASSERT_EQ(reply.pieces().size(), 2u);
  // The second piece points into the published buffer and shares its ownership, which keeps the
  // buffer alive while the reply is out.
  EXPECT_EQ(reply.pieces()[1].bytes.data(), frame.jpeg->data());
  EXPECT_EQ(reply.pieces()[1].owner, frame.jpeg);
}

}  // namespace
}  // namespace ql::app
