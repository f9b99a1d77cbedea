// The GTK shell's side of the page bridge, fed the user messages and call records a web process
// extension would send: a page's socket is bound to the window that handed it over, calls on it
// are that window's, answers arrive on it intact (a byte reply's pieces one after another), and
// no other window, guessed name, closed socket or pushed-out socket gets a call dispatched or an
// answer.
#include "platform/shell/gtk/page_transport_gtk.h"

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/fake/fake_shell.h"
#include "platform/shell/gtk/page_bridge_protocol.h"
#include "support/child_process.h"

namespace ql::platform::gtk {
namespace {

using fake::FakeShell;

// The page's end of a reply socket, as the extension holds it.
class PageEnd {
 public:
  PageEnd() {
    int ends[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    mine_ = ends[0];
    theirs_ = ends[1];
  }
  ~PageEnd() {
    close_mine();
    if (theirs_ >= 0) close(theirs_);
  }
  PageEnd(const PageEnd&) = delete;
  PageEnd& operator=(const PageEnd&) = delete;

  // The message that hands the other end over; the message owns a duplicate of it.
  WebKitUserMessage* handover() {
    GUnixFDList* fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, theirs_, nullptr);
    close(theirs_);
    theirs_ = -1;
    WebKitUserMessage* message =
        webkit_user_message_new_with_fd_list(kReplySocketMessage, nullptr, fds);
    g_object_unref(fds);
    return g_object_ref_sink(message);
  }

  // The next record, read within `timeout_ms`: its header and bytes; nothing when none came or
  // the shell closed the socket.
  std::optional<std::pair<ReplyRecordHeader, std::string>> record(int timeout_ms = 2000) {
    unsigned char header[kReplyHeaderBytes];
    if (!read_all(header, sizeof header, timeout_ms)) return std::nullopt;
    ReplyRecordHeader h = read_reply_header(header);
    std::string body(h.length, '\0');
    if (!read_all(body.data(), body.size(), timeout_ms)) return std::nullopt;
    return std::pair{h, body};
  }

  // Writes a call record, as the extension does once the shell said hello.
  void write_call(std::uint64_t call, const std::string& command, const std::string& payload) {
    write_record(call, kCallKind,
                 write_call_body(command, "http://localhost:3100/", kCallMainFrame, payload));
  }
  void write_record(std::uint64_t call, std::uint32_t kind, const std::string& body) {
    unsigned char header[kReplyHeaderBytes];
    write_reply_header({call, kind, static_cast<std::uint32_t>(body.size())}, header);
    std::string bytes(reinterpret_cast<const char*>(header), sizeof header);
    bytes += body;
    EXPECT_EQ(send(mine_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // True when the shell closed its end.
  bool ended(int timeout_ms = 2000) {
    char c;
    pollfd p{mine_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && recv(mine_, &c, 1, MSG_DONTWAIT) == 0;
  }

  void close_mine() {
    if (mine_ >= 0) close(mine_);
    mine_ = -1;
  }

 private:
  bool read_all(void* out, std::size_t size, int timeout_ms) {
    auto* at = static_cast<char*>(out);
    while (size > 0) {
      pollfd p{mine_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return false;
      const ssize_t n = recv(mine_, at, size, 0);
      if (n <= 0) return false;
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int mine_ = -1;
  int theirs_ = -1;
};

// A page call as the extension sends it, naming a reply socket's token and a call number.
WebKitUserMessage* call_message(const std::string& command, const std::string& token,
                                std::uint64_t call) {
  GVariant* payload =
      g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, "{}", 2, TRUE, nullptr, nullptr);
  GVariant* parameters =
      g_variant_new("(ssbb@ayst)", command.c_str(), "http://localhost:3100/", TRUE, FALSE, payload,
                    token.c_str(), static_cast<guint64>(call));
  return g_object_ref_sink(webkit_user_message_new(kPageCallMessage, parameters));
}

class PageTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell->serve_pages(nullptr, nullptr, {});
    channel = std::make_unique<PageChannel>(
        *shell, nullptr,
        [this](PageCall call) {
          dispatched.push_back(call.caller.window_label + ":" + call.command);
          if (auto* json = std::get_if<common::Json>(&call.payload))
            arguments.push_back(common::to_json_text(*json));
          if (call.command == "frame") {
            // Two pieces, as a frame reply is made: the sequence number, then the JPEG itself.
            ReplyBytes bytes(Bytes{7, 0, 0, 0, 0, 0, 0, 0});
            auto jpeg = std::make_shared<const Bytes>(Bytes{0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9});
            bytes.append(jpeg, *jpeg);
            call.responder.respond(Reply::raw(std::move(bytes)));
          } else {
            call.responder.respond(Reply::json_value(common::Json{{"ok", true}}));
          }
          return true;
        },
        std::vector<std::string>{});
    transport = std::make_unique<PageTransport>(*channel);
  }

  void pump() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      shell->run_pending();  // work posted back from the channel's decoding thread
      usleep(5000);
    }
  }

  // Hands `page`'s socket over from `window` and returns the token of the shell's hello.
  std::string hand_over(PageEnd& page, const std::string& window) {
    WebKitUserMessage* message = page.handover();
    EXPECT_TRUE(transport->receive(window, message));
    g_object_unref(message);
    auto hello = page.record();
    if (!hello) return {};
    EXPECT_EQ(hello->first.call, 0u);
    EXPECT_EQ(hello->first.kind, kHelloKind);
    EXPECT_EQ(hello->second.size(), kReplyTokenBytes);
    return hello->second;
  }

  void send(const std::string& window, const std::string& command, const std::string& token,
            std::uint64_t call) {
    WebKitUserMessage* message = call_message(command, token, call);
    EXPECT_TRUE(transport->receive(window, message));
    g_object_unref(message);
  }

  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::unique_ptr<PageChannel> channel;
  std::unique_ptr<PageTransport> transport;
  std::vector<std::string> dispatched;
  std::vector<std::string> arguments;
};

TEST_F(PageTransportTest, AnswersComeIntactOnTheSocketOfTheWindowThatAsked) {
  PageEnd page;
  const std::string token = hand_over(page, "main");
  ASSERT_EQ(token.size(), kReplyTokenBytes);

  send("main", "frame", token, 5);
  auto frame = page.record();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first.call, 5u);
  EXPECT_EQ(frame->first.kind, static_cast<std::uint32_t>(EncodedReply::Kind::kBytes));
  EXPECT_EQ(frame->second, std::string("\x07\0\0\0\0\0\0\0\xFF\xD8\x01\x02\xFF\xD9", 14));

  send("main", "status", token, 6);
  auto json = page.record();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->first.call, 6u);
  EXPECT_EQ(json->first.kind, static_cast<std::uint32_t>(EncodedReply::Kind::kJson));
  EXPECT_EQ(json->second, R"({"ok":true})");
  EXPECT_EQ(dispatched, (std::vector<std::string>{"main:frame", "main:status"}));

  // Each page gets a token of its own, never guessable from another.
  PageEnd other;
  const std::string other_token = hand_over(other, "main");
  EXPECT_NE(other_token, token);
  EXPECT_EQ(other_token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(PageTransportTest, CallsOnAPagesSocketAreItsWindowsAndAnsweredInOrder) {
  PageEnd page;
  ASSERT_FALSE(hand_over(page, "web").empty());

  page.write_call(1, "frame", "{}");
  page.write_call(2, "status", R"({"n":42})");
  pump();
  EXPECT_EQ(dispatched, (std::vector<std::string>{"web:frame", "web:status"}));
  auto frame = page.record();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first.call, 1u);
  EXPECT_EQ(frame->second, std::string("\x07\0\0\0\0\0\0\0\xFF\xD8\x01\x02\xFF\xD9", 14));
  auto json = page.record();
  ASSERT_TRUE(json);
  EXPECT_EQ(json->first.call, 2u);
  EXPECT_EQ(json->second, R"({"ok":true})");

  // A large call arrives whole, however the socket cuts it.
  const std::string big = R"({"s":")" + std::string(3 * 1024 * 1024, 'x') + R"("})";
  std::thread writer([&] { page.write_call(3, "status", big); });
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10) * ql::testing::time_scale();
  while (dispatched.size() < 3 && std::chrono::steady_clock::now() < until) pump();
  writer.join();
  ASSERT_EQ(dispatched.size(), 3u);
  EXPECT_EQ(arguments.back().size(), big.size());
  auto answer = page.record();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first.call, 3u);

  // Anything but a call record ends the socket, and nothing more is dispatched from it.
  page.write_record(4, static_cast<std::uint32_t>(EncodedReply::Kind::kJson), "{}");
  page.write_call(5, "status", "{}");
  pump();
  EXPECT_TRUE(page.ended());
  EXPECT_EQ(dispatched.size(), 3u);
}

TEST_F(PageTransportTest, NoOtherWindowGuessOrEndedSocketGetsACallThrough) {
  PageEnd page;
  const std::string token = hand_over(page, "main");
  ASSERT_FALSE(token.empty());

  // Another window naming this page's socket, and a made-up token: not dispatched, no answer.
  send("web", "frame", token, 1);
  std::string guessed = token;
  guessed[0] = guessed[0] == '0' ? '1' : '0';
  send("main", "frame", guessed, 2);
  pump();
  EXPECT_TRUE(dispatched.empty());
  EXPECT_FALSE(page.record(200));

  // The page goes: its socket and token with it.
  page.close_mine();
  pump();
  send("main", "frame", token, 3);
  pump();
  EXPECT_TRUE(dispatched.empty());
}

TEST_F(PageTransportTest, AWindowsOldestSocketGoesWhenItHasTooMany) {
  std::array<PageEnd, 9> pages;
  std::vector<std::string> tokens;
  for (PageEnd& page : pages) tokens.push_back(hand_over(page, "main"));
  EXPECT_TRUE(pages[0].ended());
  send("main", "frame", tokens[0], 1);
  pump();
  EXPECT_TRUE(dispatched.empty());
  // The newest still answers.
  send("main", "frame", tokens[8], 2);
  auto frame = pages[8].record();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first.call, 2u);
}

}  // namespace
}  // namespace ql::platform::gtk
