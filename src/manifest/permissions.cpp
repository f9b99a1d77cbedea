#include "manifest/permissions.h"

#include <initializer_list>

namespace ql::manifest {

namespace {

constexpr std::string_view kShellCommandPrefix = "plugin:";
constexpr std::string_view kCorePartPrefix = "core:";

// A service manifest: an allow and a deny permission per command, and a default set that grants
// every allow permission. The page scripts of these services call exactly these commands; the
// program grants none of them, so every such call is refused.
ManifestRecord service_manifest(std::initializer_list<std::string_view> commands) {
  ManifestRecord record;
  PermissionSet defaults{std::string(kDefaultSetIdentifier), "", {}};
  for (std::string_view command : commands) {
    Permission allow{
        permission_identifier("allow", command), {std::string(command)}, {}, std::nullopt};
    Permission deny{
        permission_identifier("deny", command), {}, {std::string(command)}, std::nullopt};
    defaults.permissions.push_back(allow.identifier);
    record.permissions.emplace(allow.identifier, std::move(allow));
    record.permissions.emplace(deny.identifier, std::move(deny));
  }
  record.default_set = std::move(defaults);
  return record;
}

// A manifest of the shell's core or one of its parts. This shell offers the page no core
// command, so each default set is present and empty.
ManifestRecord empty_core_manifest(std::vector<std::string> default_members) {
  ManifestRecord record;
  record.default_set =
      PermissionSet{std::string(kDefaultSetIdentifier), "", std::move(default_members)};
  return record;
}

}  // namespace

std::string permission_identifier(std::string_view verb, std::string_view command) {
  std::string id(verb);
  id += '-';
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

ManifestRecord build_command_permission_manifest() {
  ManifestRecord record;
  for (std::string_view command : kPageCommands) {
    Permission allow{
        permission_identifier("allow", command), {std::string(command)}, {}, std::nullopt};
    Permission deny{
        permission_identifier("deny", command), {}, {std::string(command)}, std::nullopt};
    record.permissions.emplace(allow.identifier, std::move(allow));
    record.permissions.emplace(deny.identifier, std::move(deny));
  }
  return record;
}

PermissionManifests build_permission_manifests() {
  PermissionManifests manifests;
  manifests.emplace(std::string(kAppManifestKey), build_command_permission_manifest());

  // The core's own default set would name the parts' default sets; this shell grants pages no
  // core command, so the core's default set is empty and so is each part's.
  manifests.emplace(std::string(kCoreManifestKey), empty_core_manifest({}));
  for (std::string_view part :
       {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    manifests.emplace(std::string(kCorePartPrefix) + std::string(part), empty_core_manifest({}));
  }

  manifests.emplace("autostart", service_manifest({"enable", "disable", "is_enabled"}));
  manifests.emplace("notification",
                    service_manifest({"is_permission_granted", "request_permission", "notify"}));
  manifests.emplace("opener", service_manifest({"open_url"}));
  return manifests;
}

std::string qualified_command_name(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifestKey) return std::string(command);
  std::string_view part = manifest_key;
  if (part.starts_with(kCorePartPrefix)) part.remove_prefix(kCorePartPrefix.size());
  std::string name(kShellCommandPrefix);
  name += part;
  name += '|';
  name += command;
  return name;
}

bool is_shell_command(std::string_view command) { return command.starts_with(kShellCommandPrefix); }

}  // namespace ql::manifest
