/*
 * Converts the built application context into the shell's context: identity, version, icon, asset
 * lookup and path list, page scripts, and a per-command access check over the capability table.
 */
#include "app/dispatch.h"

namespace ql::app {

platform::ShellContext make_shell_context(manifest::AppContext context) {
  platform::ShellContext out;
  out.app_id = context.config.identifier;
  out.product_name = context.config.product_name;
  out.package_version = context.package_info.version.to_string();
  out.default_icon = context.default_window_icon;
  // The init-capture copies the asset table into the lookup, so the lookup does not depend on
  // `context` living on.
  out.asset_get = [assets = context.assets](std::string_view path) {
    return manifest::asset_get(assets, path);
  };
  for (const auto& [path, stored] : manifest::asset_iter(context.assets))
    out.asset_paths.emplace_back(path);
  for (std::string_view script : context.page_api_scripts) out.page_scripts.emplace_back(script);
  // The table is read-only once built, so the check needs no lock.
  out.access_check =
      [table = std::make_shared<const manifest::CapabilityTable>(std::move(context.capability))](
          std::string_view command,
          const platform::PageCaller& caller) -> std::expected<void, std::string> {
    // An embedded page is checked as local; any other caller is checked as remote, with its
    // document URL.
    const manifest::PageOrigin origin =
        caller.embedded_page
            ? manifest::PageOrigin(manifest::LocalPage{})
            : manifest::PageOrigin(manifest::RemotePage{std::string(caller.document_url)});
    // Passes the window label and origin along; an error string refuses the call.
    return manifest::check_page_call(*table, command, caller.window_label, origin);
  };
  return out;
}

}  // namespace ql::app
