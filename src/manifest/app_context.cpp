/*
 * Fills the application context from compiled-in constants and builders: identity, bundle
 * settings, the default window icon, package data, permissions, the capability table and the page
 * API scripts.
 */
#include "manifest/app_context.h"

#include "manifest/deployment.h"

namespace ql::manifest {

std::expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets,
                                                         int large_icon_size) {
  AppContext context;
  ManifestConfig& config = context.config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersionText);
  config.identifier = std::string(kApplicationId);
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.ico", "icons/icon.png"};
  context.assets = assets;

  // The icon is optional; the build goes on without one.
  context.default_window_icon = load_default_window_icon(large_icon_size);

  // Only the version text and the capability table can fail, and each error is returned with a
  // prefix naming its source.
  auto version = SemVer::parse(kVersionText);
  if (!version)
    return std::unexpected("version \"" + std::string(kVersionText) + "\": " + version.error());
  context.package_info = PackageInfo{std::string(kProductName), *version, "",
                                     std::string(kProductName), std::string(kPackageName)};
  context.permissions = build_permission_manifests();
  // The capability table is built from the permission manifests, so they must be stored first.
  auto capability = build_capability_table(context.permissions);
  if (!capability) return std::unexpected("page access: " + capability.error());
  context.capability = std::move(*capability);
  context.page_api_scripts = page_api_scripts();
  return context;
}

}  // namespace ql::manifest
