// The command permissions that the access table is resolved from: the program's own manifest
// (one allow and one deny permission per page command) beside the manifests of the shell's core,
// its parts and its three services.
//
// Plain values, built once on the context-creation thread and read-only afterwards; any thread
// may read them.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace ql::manifest {

// The nine commands that the page may call, in byte order.
inline constexpr std::array<std::string_view, 9> kPageCommands = {
    "app_msg",     "aud_read",  "aud_start", "aud_stop", "cap_frame",
    "cap_sources", "cap_start", "cap_stop",  "cap_thumb"};

// Key of the program's own manifest. Shell manifests use "core", "core:<part>" and the names of
// the services; this key can be none of them.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";
inline constexpr std::string_view kCoreManifestKey = "core";
// The identifier under which a manifest's default permission set is granted ("core:default").
inline constexpr std::string_view kDefaultSetIdentifier = "default";

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;  // names as the manifest knows them (unqualified)
  std::vector<std::string> denied_commands;
  std::optional<std::vector<common::Json>> scope_values;
};

// Members name a permission or a set of the same manifest, or of another one as "<key>:<id>".
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct ManifestRecord {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<common::Json> extra;
};

// Manifest key -> manifest, in byte order of the key.
using PermissionManifests = std::map<std::string, ManifestRecord>;

// "allow-cap-sources" for `command` "cap_sources" (`verb` "allow"): "_" becomes "-".
std::string permission_identifier(std::string_view verb, std::string_view command);

// The program's own manifest: 18 permissions, no default set, no permission sets.
ManifestRecord build_command_permission_manifest();

// All 14 manifests: the program's under `kAppManifestKey` and the shell's 13.
PermissionManifests build_permission_manifests();

// The name under which a page calls `command` of the manifest `manifest_key`: the program's own
// commands keep their bare name; a shell command becomes "plugin:<part>|<command>", where the
// part is the key without its "core:" prefix ("plugin:notification|notify").
std::string qualified_command_name(std::string_view manifest_key, std::string_view command);

// True for a name made by `qualified_command_name` for a shell manifest.
bool is_shell_command(std::string_view command);

}  // namespace ql::manifest
