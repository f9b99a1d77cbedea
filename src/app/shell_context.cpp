#include "app/dispatch.h"

namespace ql::app {

platform::ShellContext make_shell_context(manifest::AppContext context) {
  platform::ShellContext out;
  out.app_id = context.config.identifier;
  out.product_name = context.config.product_name;
  out.package_version = context.package_info.version.to_string();
  out.default_icon = context.default_window_icon;
  out.asset_get = [assets = context.assets](std::string_view path) {
    return manifest::asset_get(assets, path);
  };
  for (std::string_view script : context.page_api_scripts) out.page_scripts.emplace_back(script);
  // The table is read-only once built, so the check needs no lock.
  out.access_check = [table = std::make_shared<const manifest::CapabilityTable>(std::move(context.capability))](
                         const platform::PageCall& call) -> std::expected<void, std::string> {
    return manifest::check_page_call(*table, call.command, call.window_label, call.window_label,
                                     manifest::page_origin_of(call.page_url));
  };
  return out;
}

}  // namespace ql::app
