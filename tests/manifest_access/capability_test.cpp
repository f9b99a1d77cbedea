/*
 * Checks the allow-list that decides which page may call which command. program_table resolves the
 * program's own permission manifests into a CapabilityTable. check_page_call admits a call only
 * when the command, the window label and the page origin all match. nested_manifests builds
 * separate manifests to test set expansion, deny rules and the errors resolve_capability returns
 * as values.
 */
#include "manifest/capability.h"

#include <gtest/gtest.h>

namespace ql::manifest {
namespace {

// A failed build is reported with its error and an empty table comes back, so later checks in the
// test fail instead of crashing.
CapabilityTable program_table() {
  auto table = build_capability_table(build_permission_manifests());
  EXPECT_TRUE(table) << table.error();
  return table ? std::move(*table) : CapabilityTable{};
}

TEST(CapabilityTable, GrantsExactlyTheNineCommandsToTheMainWindowsThreeKindsOfPage) {
  const CapabilityTable table = program_table();
  // The two lists are compared element by element in iteration order, so kPageCommands must list
  // the same nine in the order the table yields them.
  EXPECT_EQ(std::vector<std::string>(table.allowed_commands.begin(), table.allowed_commands.end()),
            std::vector<std::string>(kPageCommands.begin(), kPageCommands.end()));
  EXPECT_TRUE(table.denied_commands.empty());
  EXPECT_EQ(table.callers.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(table.callers.local_pages);
  // Just two remote origins exist: the chat site over https at port 443, and localhost at 3100
  // over http.
  EXPECT_EQ(table.callers.origins, (std::vector<Origin>{{"https", "chats.quillory.com", 443},
                                                        {"http", "localhost", 3100}}));
  // No granted command names a plugin service, so pages reach none of the autostart, notification
  // or opener commands.
  for (const std::string& command : table.allowed_commands) {
    for (const char* service : {"autostart", "notification", "opener"}) {
      EXPECT_EQ(command.find(service), std::string::npos) << command;
    }
  }
}

TEST(CheckPageCall, AdmitsOnlyTheMainWindowsTrustedPages) {
  const CapabilityTable table = program_table();
  struct Case {
    const char* command;
    const char* window;
    PageOrigin origin;
    bool allowed;
  };
  const Case cases[] = {
      {"cap_sources", "main", RemotePage{"https://chats.quillory.com/"}, true},
      {"cap_sources", "web", RemotePage{"https://chats.quillory.com/"}, false},
      {"cap_sources", "Main", RemotePage{"https://chats.quillory.com/"}, false},
      {"cap_sources", "main ", RemotePage{"https://chats.quillory.com/"}, false},
      {"cap_sources", "mai", RemotePage{"https://chats.quillory.com/"}, false},
      {"cap_sources", "web", LocalPage{}, false},
      {"app_msg", "main", RemotePage{"https://chats.quillory.com/c/42?as=alice#msg-7"}, true},
      {"app_msg", "main", RemotePage{"https://chats.quillory.com"}, true},
      {"app_msg", "main", RemotePage{"https://CHATS.quillory.com:443/x"}, true},
      {"app_msg", "main", RemotePage{"https://user@chats.quillory.com/"}, true},
      {"app_msg", "main", RemotePage{"https://chats.quillory.com/" + std::string(1 << 20, 'a')},
       true},
      {"app_msg", "main", RemotePage{"https://chats.quillory.com:8443/"}, false},
      {"app_msg", "main", RemotePage{"http://chats.quillory.com/"}, false},
      {"app_msg", "main", RemotePage{"https://chats.quillory.com.evil.test/"}, false},
      {"app_msg", "main", RemotePage{"https://evil.test/chats.quillory.com/"}, false},
      {"app_msg", "main", RemotePage{"https://a.chats.quillory.com/"}, false},
      {"app_msg", "main", RemotePage{"https://login.quillory.com/"}, false},
      {"app_msg", "main", RemotePage{"wss://chats.quillory.com/"}, false},
      {"aud_read", "main", RemotePage{"http://localhost:3100/x"}, true},
      {"aud_read", "main", RemotePage{"http://127.0.0.1:3100/"}, false},
      {"aud_read", "main", RemotePage{"http://[::1]:3100/"}, false},
      {"aud_read", "main", RemotePage{"http://localhost:3101/"}, false},
      {"aud_read", "main", RemotePage{"http://localhost/"}, false},
      {"aud_read", "main", RemotePage{"https://localhost:3100/"}, false},
      {"aud_read", "main", RemotePage{"not a url"}, false},
      {"aud_read", "main", RemotePage{""}, false},
      // Documents that carry an allowed origin only inside their address are not from it.
      {"aud_read", "main", RemotePage{"data:text/html,http://localhost:3100/"}, false},
      {"aud_read", "main", RemotePage{"blob:http://localhost:3100/0f1e"}, false},
      {"aud_read", "main", RemotePage{"about:blank"}, false},
      {"aud_read", "main", RemotePage{"ql://localhost/index.html"}, false},
      {"cap_frame", "main", LocalPage{}, true},
      {"cap_sorces", "main", RemotePage{"https://chats.quillory.com/"}, false},
      {"cap_sorces", "main", LocalPage{}, false},
      {"plugin:notification|notify", "main", RemotePage{"https://chats.quillory.com/"}, false},
      {"plugin:autostart|enable", "main", LocalPage{}, false},
      {"plugin:opener|open_url", "main", RemotePage{"http://localhost:3100/"}, false},
  };
  // Every refusal gives the same message naming only the command, whether the window, the origin
  // or the command name failed.
  for (const Case& c : cases) {
    const auto result = check_page_call(table, c.command, c.window, c.origin);
    // The URL is cut to 80 characters for the failure message, so the megabyte case does not flood
    // the log.
    const std::string url = std::holds_alternative<RemotePage>(c.origin)
                                ? std::get<RemotePage>(c.origin).url.substr(0, 80)
                                : "local";
    EXPECT_EQ(result.has_value(), c.allowed) << c.command << " in " << c.window << " from " << url;
    if (!result) {
      EXPECT_EQ(result.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  // Every one of the nine passes from the chat page in the main window.
  for (std::string_view command : kPageCommands) {
    EXPECT_TRUE(check_page_call(table, command, "main", RemotePage{"https://chats.quillory.com/"}))
        << command;
  }
}

// A shell of its own: sets nested across manifests, a deny permission, a scoped permission and
// a set that contains itself.
PermissionManifests nested_manifests() {
  PermissionManifests m;
  ManifestRecord svc;
  // Fields are id, allowed commands, denied commands and scope. "scoped" is the only one with a
  // scope, and resolve_capability refuses it.
  svc.permissions["allow-a"] = {"allow-a", {"a"}, {}, std::nullopt};
  svc.permissions["allow-b"] = {"allow-b", {"b"}, {}, std::nullopt};
  svc.permissions["deny-b"] = {"deny-b", {}, {"b"}, std::nullopt};
  svc.permissions["scoped"] = {"scoped", {"s"}, {}, std::vector<common::Json>{"x"}};
  // "other:inner" reaches into another manifest, which grants allow-c. Resolving svc:bundle
  // therefore yields plugin:svc|a and plugin:other|c.
  svc.permission_sets["bundle"] = {"bundle", "", {"allow-a", "other:inner"}};
  // loop and loop2 name each other, and resolving them gives a "contains itself" error instead of
  // endless expansion.
  svc.permission_sets["loop"] = {"loop", "", {"allow-a", "loop2"}};
  svc.permission_sets["loop2"] = {"loop2", "", {"loop"}};
  m["svc"] = svc;
  ManifestRecord other;
  other.permissions["allow-c"] = {"allow-c", {"c"}, {}, std::nullopt};
  other.permission_sets["inner"] = {"inner", "", {"allow-c"}};
  m["other"] = other;
  // The program's own command permissions sit under kAppManifestKey. A name with no prefix, such
  // as allow-cap-stop, is looked up there, as the "__app-acl__:allow-nothing" error shows.
  m[std::string(kAppManifestKey)] = build_command_permission_manifest();
  return m;
}

// The capability covers the main window's local pages with no remote origins. Callers supply the
// permissions, and the error test adds remote origins too.
PageCapability local_main_capability(std::vector<std::string> permissions) {
  PageCapability capability;
  capability.windows = {"main"};
  capability.local_pages = true;
  capability.permissions = std::move(permissions);
  return capability;
}

TEST(ResolveCapability, ExpandsSetsRecursivelyAndDenyWins) {
  auto table = resolve_capability(
      local_main_capability({"svc:bundle", "svc:allow-b", "svc:deny-b", "allow-cap-stop"}),
      nested_manifests());
  ASSERT_TRUE(table) << table.error();
  // Manifest permissions become plugin:<manifest>|<command>, while app permissions stay bare
  // (cap_stop). The denied b stays in allowed_commands and also appears in denied_commands.
  // check_page_call refuses it, so a deny outweighs an allow.
  EXPECT_EQ(
      std::vector<std::string>(table->allowed_commands.begin(), table->allowed_commands.end()),
      (std::vector<std::string>{"cap_stop", "plugin:other|c", "plugin:svc|a", "plugin:svc|b"}));
  EXPECT_EQ(table->denied_commands, std::set<std::string>{"plugin:svc|b"});

  EXPECT_TRUE(check_page_call(*table, "plugin:other|c", "main", LocalPage{}));
  EXPECT_TRUE(check_page_call(*table, "cap_stop", "main", LocalPage{}));
  EXPECT_EQ(check_page_call(*table, "plugin:svc|b", "main", LocalPage{}).error(),
            "Command plugin:svc|b not allowed by ACL");
  // Only local pages are in this capability, and only the granted commands pass.
  EXPECT_FALSE(
      check_page_call(*table, "plugin:svc|a", "main", RemotePage{"https://chats.quillory.com/"}));
  // cap_start is refused because only allow-cap-stop was granted.
  EXPECT_FALSE(check_page_call(*table, "cap_start", "main", LocalPage{}));
}

TEST(ResolveCapability, ErrorsAreValues) {
  struct Case {
    std::vector<std::string> permissions;
    std::vector<std::string> remote_origins;
    const char* error_part;
  };
  // Each error names its cause: an unknown manifest, an unknown permission with its manifest
  // prefix, a set cycle or a scoped permission. Remote origins fail unless they are a bare scheme,
  // host and port: a wildcard path, a query, a port over 65535 or a data: URL is refused.
  const Case cases[] = {
      {{"nope:default"}, {}, "unknown permission manifest \"nope\""},
      {{"allow-nothing"}, {}, "unknown permission \"__app-acl__:allow-nothing\""},
      {{"svc:default"}, {}, "unknown permission \"svc:default\""},
      {{"svc:loop"}, {}, "contains itself"},
      {{"svc:scoped"}, {}, "not supported"},
      {{"allow-app-msg"}, {"/*"}, "invalid origin \"/*\""},
      {{"allow-app-msg"}, {"https://example.com:70000"}, "invalid origin"},
      {{"allow-app-msg"}, {"https://example.com/*"}, "invalid origin"},
      {{"allow-app-msg"}, {"https://example.com/?q"}, "invalid origin"},
      {{"allow-app-msg"}, {"data:text/html,x"}, "invalid origin"},
  };
  for (const Case& c : cases) {
    PageCapability capability = local_main_capability(c.permissions);
    capability.remote_origins = c.remote_origins;
    auto table = resolve_capability(capability, nested_manifests());
    // The first case that resolves without error stops the loop.
    ASSERT_FALSE(table) << c.error_part;
    EXPECT_NE(table.error().find(c.error_part), std::string::npos) << table.error();
  }
}

}  // namespace
}  // namespace ql::manifest
