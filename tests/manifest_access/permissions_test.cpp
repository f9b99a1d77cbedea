/*
 * Checks the permission manifests the program builds. Its own command manifest pairs each page
 * command with one allow and one deny permission, whose identifiers use "-" where the command
 * keeps "_". The combined map files that manifest under its own key beside the shell's core and
 * service manifests. The last test covers how a command name is qualified for its manifest key and
 * recognised as a shell command.
 */
#include "manifest/permissions.h"

#include <gtest/gtest.h>

namespace ql::manifest {
namespace {

// The expected list is in the map's iteration order, compared byte by byte, so every "allow-"
// identifier precedes every "deny-" one.
TEST(CommandPermissionManifest, HoldsEighteenPermissionsInByteOrder) {
  const ManifestRecord record = build_command_permission_manifest();
  const std::vector<std::string> expected = {
      "allow-app-msg",   "allow-aud-read",    "allow-aud-start",  "allow-aud-stop",
      "allow-cap-frame", "allow-cap-sources", "allow-cap-start",  "allow-cap-stop",
      "allow-cap-thumb", "deny-app-msg",      "deny-aud-read",    "deny-aud-start",
      "deny-aud-stop",   "deny-cap-frame",    "deny-cap-sources", "deny-cap-start",
      "deny-cap-stop",   "deny-cap-thumb"};
  std::vector<std::string> ids;
  // Each map key must equal the permission's own identifier and hold no "_", and no permission may
  // carry scope values.
  for (const auto& [id, permission] : record.permissions) {
    EXPECT_EQ(id, permission.identifier);
    EXPECT_EQ(id.find('_'), std::string::npos) << id;
    EXPECT_FALSE(permission.scope_values) << id;
    ids.push_back(id);
  }
  EXPECT_EQ(ids, expected);
  EXPECT_FALSE(record.default_set);
  EXPECT_TRUE(record.permission_sets.empty());
  EXPECT_FALSE(record.extra);

  // Each command keeps its "_" in the command lists, once allowed and once denied.
  for (std::string_view command : kPageCommands) {
    // permission_identifier turns ("allow", "cap_sources") into "allow-cap-sources", the key
    // looked up here. at() throws on a missing pair, which fails the test.
    const Permission& allow = record.permissions.at(permission_identifier("allow", command));
    const Permission& deny = record.permissions.at(permission_identifier("deny", command));
    EXPECT_EQ(allow.allowed_commands, std::vector<std::string>{std::string(command)});
    EXPECT_TRUE(allow.denied_commands.empty());
    EXPECT_TRUE(deny.allowed_commands.empty());
    EXPECT_EQ(deny.denied_commands, std::vector<std::string>{std::string(command)});
  }
  // This spot check shows that the identifier's "-" does not leak back into the command name.
  EXPECT_EQ(record.permissions.at("allow-cap-sources").allowed_commands.front(), "cap_sources");
}

TEST(PermissionManifests, HoldTheProgramsManifestBesideTheShells) {
  const PermissionManifests manifests = build_permission_manifests();
  std::vector<std::string> keys;
  for (const auto& [key, record] : manifests) keys.push_back(key);
  const std::vector<std::string> expected = {
      "__app-acl__",  "autostart",   "core",         "core:app",       "core:event",
      "core:image",   "core:menu",   "core:path",    "core:resources", "core:tray",
      "core:webview", "core:window", "notification", "opener"};
  EXPECT_EQ(keys, expected);
  // 18 is 9 page commands times one allow and one deny each, the same count as the list in the
  // first test.
  EXPECT_EQ(manifests.at(std::string(kAppManifestKey)).permissions.size(), 18u);

  // This shell grants the page no core command: the core's default set exists and is empty.
  const ManifestRecord& core = manifests.at("core");
  ASSERT_TRUE(core.default_set);
  EXPECT_TRUE(core.default_set->permissions.empty());

  // The services declare the commands their page scripts call.
  EXPECT_TRUE(manifests.at("notification").permissions.contains("allow-notify"));
  EXPECT_TRUE(manifests.at("autostart").permissions.contains("allow-enable"));
  EXPECT_TRUE(manifests.at("opener").permissions.contains("allow-open-url"));
}

TEST(QualifiedCommandName, KeepsOwnCommandsBareAndQualifiesShellCommands) {
  EXPECT_EQ(qualified_command_name(kAppManifestKey, "cap_frame"), "cap_frame");
  EXPECT_EQ(qualified_command_name("notification", "notify"), "plugin:notification|notify");
  EXPECT_EQ(qualified_command_name("core:window", "title"), "plugin:window|title");
  EXPECT_TRUE(is_shell_command("plugin:opener|open_url"));
  EXPECT_FALSE(is_shell_command("cap_frame"));
}

}  // namespace
}  // namespace ql::manifest
