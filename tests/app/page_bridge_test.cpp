// The whole page bridge without a web engine: the program built on the fake shell, page calls
// posted through the shell's page channel with the caller identity an engine would stamp, the
// program's own access table and dispatch behind it.
#include <gtest/gtest.h>

#include "app/env_guard.h"
#include "app/run_app.h"
#include "platform/desktop/fake/fake_desktop.h"
#include "platform/loopback/fake/fake_loopback.h"
#include "platform/system/fake/fake_system.h"
#include "platform/shell/fake/fake_shell.h"

namespace ql::app {
namespace {

using platform::CallerIdentity;
using platform::EncodedReply;
using platform::fake::FakeBackend;

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("QLCHATS_BASE", "http://localhost:3100");
    ASSERT_EQ(run_app(backend,
                      [] {
                        return PlatformLayers{std::make_shared<platform::fake::FakeDesktop>(),
                                              std::make_shared<platform::fake::FakeLoopback>(),
                                              std::make_shared<platform::fake::FakeSystem>()};
                      }),
              0);
    ASSERT_TRUE(backend.shell);
  }

  std::optional<EncodedReply> call(const CallerIdentity& caller, const std::string& command) {
    return backend.shell->page_call(caller, {command, std::string("{}")});
  }

  testing::EnvGuard env;
  FakeBackend backend;
};

TEST_F(PageBridgeTest, OnlyTheMainWindowsTopLevelTrustedDocumentsReachDispatch) {
  struct Document {
    const char* url;
    bool engine_error_page;
    bool trusted;
  };
  const Document documents[] = {
      {"http://localhost:3100/?as=alice", false, true},   // the allowed local server
      {"https://chats.quillory.com/c/1#m", false, true},  // the chat service
      {"ql://localhost/index.html", false, true},         // the embedded page
      {"http://localhost:3200/", false, false},           // foreign
      {"https://evil.test/", false, false},               // foreign
      {"ql://localhost/missing.html", false, false},      // an unknown ql: address
      {"ql:<img src=x onerror=alert(1)>", false, false},  // markup in a ql: address
      {"http://localhost:3100/", true, false},            // an error page at an allowed address
      {"ql://localhost/index.html", true, false},         // an error page at the embedded address
      {"data:text/html,<script>1</script>", false, false},
      {"blob:http://localhost:3100/6d1c-4b2a", false, false},
      {"about:blank", false, false},
  };
  for (const char* window : {"main", "web"}) {
    for (bool top_level : {true, false}) {
      for (const Document& d : documents) {
        const CallerIdentity caller{window, top_level, d.url, d.engine_error_page};
        auto reply = call(caller, "cap_stop");
        ASSERT_TRUE(reply) << d.url;
        const bool dispatched = std::string(window) == "main" && top_level && d.trusted;
        SCOPED_TRACE(std::string(window) + (top_level ? " top " : " frame ") + d.url);
        if (dispatched) {
          EXPECT_EQ(reply->kind, EncodedReply::Kind::kJson);
          EXPECT_EQ(reply->text, "null");
        } else {
          EXPECT_EQ(reply->kind, EncodedReply::Kind::kRejection);
          EXPECT_EQ(reply->text, "\"Command cap_stop not allowed by ACL\"");
        }
      }
    }
  }
}

TEST_F(PageBridgeTest, CommandsOutsideTheTableAreRefusedBeforeDispatch) {
  const CallerIdentity main{"main", true, "http://localhost:3100/", false};
  for (const char* command : {"cap_Sources", "cap_sources ", "plugin:notification|notify",
                              "plugin:opener|open_url", "plugin:autostart|enable", ""}) {
    auto reply = call(main, command);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "\"Command " + std::string(command) + " not allowed by ACL\"");
  }
  // Answers of every kind reach the page encoded: a JSON value, raw bytes, a rejection.
  auto sources = backend.shell->page_call(main, {"cap_sources", std::string("{}")});
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->kind, EncodedReply::Kind::kJson);
  EXPECT_EQ(sources->text.front(), '[');
  auto ended = backend.shell->page_call(main, {"cap_frame", std::string(R"({"after":0})")});
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, EncodedReply::Kind::kRejection);
  EXPECT_EQ(ended->text, "\"ended\"");
  auto bad = backend.shell->page_call(main, {"cap_thumb", platform::Bytes{1, 2}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->kind, EncodedReply::Kind::kRejection);
}

}  // namespace
}  // namespace ql::app
