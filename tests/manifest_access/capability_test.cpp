#include "manifest/capability.h"

#include <gtest/gtest.h>

namespace ql::manifest {
namespace {

CapabilityTable program_table() {
  auto table = build_capability_table(build_permission_manifests());
  EXPECT_TRUE(table) << table.error();
  return table ? std::move(*table) : CapabilityTable{};
}

TEST(CapabilityTable, HoldsExactlyTheNineCommandsWithThreeEntriesEach) {
  const CapabilityTable table = program_table();
  std::vector<std::string> commands;
  for (const auto& [command, entries] : table.allowed_commands) {
    commands.push_back(command);
    ASSERT_EQ(entries.size(), 3u) << command;
    EXPECT_TRUE(std::holds_alternative<LocalContext>(entries[0].context)) << command;
    ASSERT_TRUE(std::holds_alternative<RemoteContext>(entries[1].context)) << command;
    ASSERT_TRUE(std::holds_alternative<RemoteContext>(entries[2].context)) << command;
    EXPECT_EQ(std::get<RemoteContext>(entries[1].context).text, "https://chats.quillory.com/*");
    EXPECT_EQ(std::get<RemoteContext>(entries[1].context).pattern.text(), "https://chats.quillory.com/*");
    EXPECT_EQ(std::get<RemoteContext>(entries[2].context).text, "http://localhost:3100/*");
    for (const CommandAccessEntry& entry : entries) {
      ASSERT_EQ(entry.windows.size(), 1u);
      EXPECT_EQ(entry.windows[0].text(), "main");
      EXPECT_TRUE(entry.webviews.empty());
      EXPECT_FALSE(entry.scope_id);
    }
  }
  EXPECT_EQ(commands, std::vector<std::string>(kPageCommands.begin(), kPageCommands.end()));
  EXPECT_TRUE(table.denied_commands.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  EXPECT_TRUE(table.checks_own_commands);
  for (const auto& [command, entries] : table.allowed_commands) {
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
      {"cap_sources", "web", LocalPage{}, false},
      {"app_msg", "main", RemotePage{"https://chats.quillory.com/c/42?as=alice#msg-7"}, true},
      {"app_msg", "main", RemotePage{"https://chats.quillory.com"}, true},
      {"app_msg", "main", RemotePage{"https://chats.quillory.com:443/"}, true},
      {"app_msg", "main", RemotePage{"https://chats.quillory.com:8443/"}, false},
      {"app_msg", "main", RemotePage{"http://chats.quillory.com/"}, false},
      {"app_msg", "main", RemotePage{"https://login.quillory.com/"}, false},
      {"aud_read", "main", RemotePage{"http://localhost:3100/x"}, true},
      {"aud_read", "main", RemotePage{"http://127.0.0.1:3100/"}, false},
      {"aud_read", "main", RemotePage{"http://localhost:3101/"}, false},
      {"aud_read", "main", RemotePage{"https://localhost:3100/"}, false},
      {"aud_read", "main", RemotePage{"not a url"}, false},
      {"cap_frame", "main", LocalPage{}, true},
      {"cap_sorces", "main", RemotePage{"https://chats.quillory.com/"}, false},
      {"cap_sorces", "main", LocalPage{}, false},
      {"plugin:notification|notify", "main", RemotePage{"https://chats.quillory.com/"}, false},
      {"plugin:autostart|enable", "main", LocalPage{}, false},
      {"plugin:opener|open_url", "main", RemotePage{"http://localhost:3100/"}, false},
  };
  for (const Case& c : cases) {
    const auto result = check_page_call(table, c.command, c.window, c.window, c.origin);
    EXPECT_EQ(result.has_value(), c.allowed) << c.command << " in " << c.window;
    if (!result) {
      EXPECT_EQ(result.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  // The shell's page URL for an embedded page is a local origin; any other text is remote.
  EXPECT_TRUE(std::holds_alternative<LocalPage>(page_origin_of("embedded page")));
  EXPECT_TRUE(check_page_call(table, "cap_stop", "main", "main", page_origin_of("embedded page")));
  EXPECT_FALSE(check_page_call(table, "cap_stop", "main", "main", page_origin_of("ql://ql.localhost/index.html")));
  EXPECT_TRUE(check_page_call(table, "cap_stop", "main", "main", page_origin_of("http://localhost:3100/")));

  // Every one of the nine passes from the chat page in the main window, whatever the web view.
  for (std::string_view command : kPageCommands) {
    EXPECT_TRUE(check_page_call(table, command, "main", "other", RemotePage{"https://chats.quillory.com/"}))
        << command;
  }
}

// A shell of its own: sets nested across manifests, a deny permission, a scoped permission and
// a set that contains itself.
PermissionManifests nested_manifests() {
  PermissionManifests m;
  ManifestRecord svc;
  svc.permissions["allow-a"] = {"allow-a", {"a"}, {}, std::nullopt};
  svc.permissions["allow-b"] = {"allow-b", {"b"}, {}, std::nullopt};
  svc.permissions["deny-b"] = {"deny-b", {}, {"b"}, std::nullopt};
  svc.permissions["scoped"] = {"scoped", {"s"}, {}, std::vector<common::Json>{"x"}};
  svc.permission_sets["bundle"] = {"bundle", "", {"allow-a", "other:inner"}};
  svc.permission_sets["loop"] = {"loop", "", {"allow-a", "loop2"}};
  svc.permission_sets["loop2"] = {"loop2", "", {"loop"}};
  m["svc"] = svc;
  ManifestRecord other;
  other.permissions["allow-c"] = {"allow-c", {"c"}, {}, std::nullopt};
  other.permission_sets["inner"] = {"inner", "", {"allow-c"}};
  m["other"] = other;
  m[std::string(kAppManifestKey)] = build_command_permission_manifest();
  return m;
}

PageCapability local_main_capability(std::vector<std::string> permissions) {
  PageCapability capability;
  capability.windows = {"main"};
  capability.local_pages = true;
  capability.permissions = std::move(permissions);
  return capability;
}

TEST(ResolveCapability, ExpandsSetsRecursivelyAndDenyWins) {
  auto table = resolve_capability(local_main_capability({"svc:bundle", "svc:allow-b", "svc:deny-b", "allow-cap-stop"}),
                                  nested_manifests());
  ASSERT_TRUE(table) << table.error();
  std::vector<std::string> allowed;
  for (const auto& [command, entries] : table->allowed_commands) allowed.push_back(command);
  EXPECT_EQ(allowed, (std::vector<std::string>{"cap_stop", "plugin:other|c", "plugin:svc|a", "plugin:svc|b"}));
  ASSERT_EQ(table->denied_commands.size(), 1u);
  EXPECT_TRUE(table->denied_commands.contains("plugin:svc|b"));

  EXPECT_TRUE(check_page_call(*table, "plugin:other|c", "main", "main", LocalPage{}));
  EXPECT_TRUE(check_page_call(*table, "cap_stop", "main", "main", LocalPage{}));
  EXPECT_EQ(check_page_call(*table, "plugin:svc|b", "main", "main", LocalPage{}).error(),
            "Command plugin:svc|b not allowed by ACL");
  // Only local pages are in this capability.
  EXPECT_FALSE(check_page_call(*table, "plugin:svc|a", "main", "main", RemotePage{"https://chats.quillory.com/"}));
}

TEST(ResolveCapability, WithoutOwnCommandChecksOnlyShellCommandsNeedEntries) {
  auto table = resolve_capability(local_main_capability({"allow-cap-stop"}), nested_manifests());
  ASSERT_TRUE(table);
  table->checks_own_commands = false;
  EXPECT_TRUE(check_page_call(*table, "cap_start", "web", "web", LocalPage{}));
  EXPECT_FALSE(check_page_call(*table, "plugin:svc|a", "main", "main", LocalPage{}));
}

TEST(ResolveCapability, ErrorsAreValues) {
  struct Case {
    std::vector<std::string> permissions;
    std::vector<std::string> windows;
    std::vector<std::string> remote_urls;
    const char* error_part;
  };
  const Case cases[] = {
      {{"nope:default"}, {"main"}, {}, "unknown permission manifest \"nope\""},
      {{"allow-nothing"}, {"main"}, {}, "unknown permission \"__app-acl__:allow-nothing\""},
      {{"svc:default"}, {"main"}, {}, "unknown permission \"svc:default\""},
      {{"svc:loop"}, {"main"}, {}, "contains itself"},
      {{"svc:scoped"}, {"main"}, {}, "not supported"},
      {{"allow-app-msg"}, {"[main"}, {}, "invalid wildcard pattern \"[main\""},
      {{"allow-app-msg"}, {"main"}, {"/*"}, "invalid URL pattern \"/*\": no scheme"},
      {{"allow-app-msg"}, {"main"}, {"https://example.com:70000/*"}, "invalid URL pattern"},
  };
  for (const Case& c : cases) {
    PageCapability capability = local_main_capability(c.permissions);
    capability.windows = c.windows;
    capability.remote_urls = c.remote_urls;
    auto table = resolve_capability(capability, nested_manifests());
    ASSERT_FALSE(table) << c.error_part;
    EXPECT_NE(table.error().find(c.error_part), std::string::npos) << table.error();
  }
}

}  // namespace
}  // namespace ql::manifest
