#include "platform/shell/page_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/shell/fake/fake_shell.h"

namespace ql::platform {
namespace {

using fake::FakeShell;

// The channel with a handler that answers every call with its command and payload, and an
// access check that admits every caller except the window "web".
class PageChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell->serve_pages(
        [this](std::string_view command,
               const PageCaller& caller) -> std::expected<void, std::string> {
          ++checks;
          last_caller_embedded = caller.embedded_page;
          if (caller.window_label == "web") return std::unexpected(acl_refusal_text(command));
          return {};
        },
        [this](PageCall call) {
          if (call.command == "unknown") return false;
          ++dispatched;
          EXPECT_TRUE(shell->is_main_thread());
          order.push_back(call.command);
          // Only "echo" copies its arguments back (a deep copy would recurse as deep as they nest).
          common::Json payload;
          if (call.command == "echo") {
            payload = std::holds_alternative<Bytes>(call.payload)
                          ? common::Json(std::get<Bytes>(call.payload).size())
                          : std::get<common::Json>(call.payload);
          }
          if (call.command == "bytes") {
            call.responder.respond(Reply::raw({0, 1, 0xff}));
          } else if (call.command == "reject") {
            call.responder.respond(Reply::reject("ended"));
          } else {
            call.responder.respond(
                Reply::json_value(common::Json{{"z", 1}, {"payload", payload}, {"a", "Ж"}}));
          }
          return true;
        },
        {"/index.html"});
  }

  static CallerIdentity main_page() { return {"main", true, "http://localhost:3100/", false}; }

  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  int checks = 0;
  int dispatched = 0;
  bool last_caller_embedded = false;
  std::vector<std::string> order;
};

TEST_F(PageChannelTest, EncodesTheThreeKindsOfReply) {
  auto json = shell->page_call(main_page(), {"echo", std::string(R"({"k":[1,2]})")});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->kind, EncodedReply::Kind::kJson);
  EXPECT_EQ(json->text, R"({"a":"Ж","payload":{"k":[1,2]},"z":1})");

  auto bytes = shell->page_call(main_page(), {"bytes", std::string("{}")});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->kind, EncodedReply::Kind::kBytes);
  EXPECT_EQ(bytes->bytes.flatten(), (Bytes{0, 1, 0xff}));

  auto rejected = shell->page_call(main_page(), {"reject", std::string("{}")});
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->kind, EncodedReply::Kind::kRejection);
  EXPECT_EQ(rejected->text, "\"ended\"");

  auto unknown = shell->page_call(main_page(), {"unknown", std::string("{}")});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->text, "\"command unknown not found\"");

  // Raw bytes reach the handler as bytes; text that is no JSON arrives as null.
  EXPECT_EQ(shell->page_call(main_page(), {"echo", Bytes(5, 7)})->text,
            R"({"a":"Ж","payload":5,"z":1})");
  EXPECT_EQ(shell->page_call(main_page(), {"echo", std::string("{not json")})->text,
            R"({"a":"Ж","payload":null,"z":1})");
  EXPECT_EQ(encode_reply(Reply::json_value(nullptr)).text, "null");
}

TEST_F(PageChannelTest, RefusesFramesAndErrorPagesBeforeTheAccessCheck) {
  struct Case {
    CallerIdentity caller;
    bool dispatched;
  };
  const Case cases[] = {
      {{"main", true, "http://localhost:3100/", false}, true},
      {{"main", false, "http://localhost:3100/", false}, false},  // a frame
      {{"main", true, "http://localhost:3100/", true}, false},    // an engine error page
      {{"web", true, "http://localhost:3100/", false}, false},    // refused by the access check
  };
  for (const Case& c : cases) {
    const int before = dispatched;
    auto reply = shell->page_call(c.caller, {"cap_stop", std::string("{}")});
    ASSERT_TRUE(reply);
    EXPECT_EQ(dispatched > before, c.dispatched)
        << c.caller.window_label << c.caller.top_level_document;
    if (!c.dispatched) {
      EXPECT_EQ(reply->text, "\"Command cap_stop not allowed by ACL\"");
    }
  }
  EXPECT_EQ(checks, 2);  // the frame and the error page never reached it
}

TEST_F(PageChannelTest, KnowsTheEmbeddedPagesByTheirExactAddress) {
  struct Case {
    const char* url;
    bool embedded;
  };
  const Case cases[] = {
      {"ql://localhost/index.html", true},
      {"ql://localhost/index.html?x=1#top", true},
      {"QL://localhost/index.html", true},
      {"ql://LOCALHOST/index.html", false},  // an opaque host keeps its case
      {"ql://localhost/", false},
      {"ql://localhost", false},
      {"ql://localhost/other.html", false},
      {"ql://localhost/Index.html", false},
      {"ql://localhost:1/index.html", false},
      {"ql://user@localhost/index.html", false},
      {"ql://evil/index.html", false},
      {"ql:index.html", false},
      {"ql:<img src=x onerror=alert(1)>", false},
      {"http://localhost/index.html", false},
      {"about:blank", false},
  };
  for (const Case& c : cases) {
    CallerIdentity caller = main_page();
    caller.document_url = c.url;
    ASSERT_TRUE(shell->page_call(caller, {"cap_stop", std::string("{}")}));
    EXPECT_EQ(last_caller_embedded, c.embedded) << c.url;
  }
}

TEST_F(PageChannelTest, RefusesOversizedAndDeepArgumentsWithoutDecodingThem) {
  // Over the cap, from a refused caller: the access text, before the size is even looked at.
  const std::string deep = std::string(20000000, '[') + std::string(20000000, ']');
  CallerIdentity web = main_page();
  web.window_label = "web";
  EXPECT_EQ(shell->page_call(web, {"app_msg", deep})->text,
            "\"Command app_msg not allowed by ACL\"");

  // Over the cap from an allowed caller, as text or as bytes.
  EXPECT_EQ(shell->page_call(main_page(), {"app_msg", deep})->text,
            "\"invalid args for command `app_msg`: larger than 8 MiB\"");
  EXPECT_EQ(shell->page_call(main_page(), {"aud_read", Bytes(kMaxPageArgsBytes + 1)})->text,
            "\"invalid args for command `aud_read`: larger than 8 MiB\"");

  // Under the cap but nested deeper than the limit; not even valid JSON, so a parser would have
  // said so instead.
  EXPECT_EQ(shell->page_call(main_page(), {"app_msg", std::string(4000000, '[')})->text,
            "\"invalid args for command `app_msg`: nested deeper than 10000 levels\"");
  // At the limit it is decoded and dispatched.
  const std::string limit =
      std::string(kMaxPageArgsDepth, '[') + std::string(kMaxPageArgsDepth, ']');
  EXPECT_EQ(shell->page_call(main_page(), {"cap_stop", limit})->kind, EncodedReply::Kind::kJson);
  EXPECT_EQ(dispatched, 1);
}

TEST_F(PageChannelTest, DecodesOffTheMainThreadAndDispatchesInArrivalOrder) {
  // 8 MiB of JSON: `receive` returns at once and the handler has not run yet.
  const std::string big = "[\"" + std::string(kMaxPageArgsBytes - 4, 'x') + "\"]";
  std::vector<EncodedReply> replies;
  std::mutex lock;
  auto sink = [&](EncodedReply r) {
    std::lock_guard g(lock);
    replies.push_back(std::move(r));
  };
  shell->page_message(main_page(), {"first", big}, sink);
  EXPECT_EQ(dispatched, 0);
  for (int i = 0; i < 20; ++i)
    shell->page_message(main_page(), {"call" + std::to_string(i), std::string("{}")}, sink);
  shell->page_message(main_page(), {"last", Bytes{1}}, sink);
  ASSERT_TRUE(shell->wait_until(
      [&] {
        std::lock_guard g(lock);
        return replies.size() == 22;
      },
      60000));
  ASSERT_EQ(order.size(), 22u);
  EXPECT_EQ(order.front(), "first");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i + 1], "call" + std::to_string(i));
  EXPECT_EQ(order.back(), "last");
}

TEST(PageScripts, TakeTheTransportInPlaceOfThePlaceholder) {
  const auto scripts =
      instantiate_page_scripts({"a(@@QL_TRANSPORT@@, @@QL_TRANSPORT@@)", "b()"}, "t");
  EXPECT_EQ(scripts, (std::vector<std::string>{"a(t, t)", "b()"}));
  EXPECT_NE(page_api_core_script().find(kPageTransportPlaceholder), std::string_view::npos);
}

}  // namespace
}  // namespace ql::platform
