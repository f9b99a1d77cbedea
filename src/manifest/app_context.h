// The application manifest as the running program holds it.
//
// `build_app_context` runs once, on the context-creation thread, before the shell exists; the
// finished value moves to the main thread and into the shell, and is read-only afterwards.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/capability.h"
#include "manifest/embedded_assets.h"
#include "manifest/icon.h"
#include "manifest/package_info.h"
#include "manifest/permissions.h"
#include "platform/shell/shell_builder.h"

namespace ql::manifest {

struct ManifestConfig {
  // identity
  std::string product_name;
  std::string version;
  std::string identifier;
  // application: no window and no tray are declared; the program creates them itself.
  bool page_api_enabled = true;  // the page API object is exposed to every page
  // security
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool isolation = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> capabilities;
  // build
  std::string frontend_dist;
  std::optional<std::string> dev_url;
  // bundle
  std::vector<std::string> bundle_icons;
};

// The page API scripts: the shell's core script that creates the page API object
// (`platform::page_api_core_script`, which carries the placeholder for the shell's transport),
// then the members of the start-at-sign-in, notification and system-browser services, which
// attach themselves only when that object exists.
using PageApiScripts = std::array<std::string_view, 4>;
PageApiScripts page_api_scripts();

struct AppContext {
  ManifestConfig config;
  PackageInfo package_info;
  std::optional<IconImage> default_window_icon;
  PermissionManifests permissions;
  CapabilityTable capability;
  EmbeddedAssetTable assets;
  PageApiScripts page_api_scripts;
};

// Builds the context. Fails only when a compiled-in value does not parse.
std::expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets,
                                                         int large_icon_size);

}  // namespace ql::manifest
