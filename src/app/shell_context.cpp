#include "app/dispatch.h"

namespace ql::app {

platform::ShellContext make_shell_context(manifest::AppContext context) {
  platform::ShellContext out;
  out.app_id = context.config.identifier;
  out.product_name = context.config.product_name;
  out.default_icon = context.default_window_icon;
  out.asset_get = [assets = context.assets](std::string_view path) {
    return manifest::asset_get(assets, path);
  };
  for (std::string_view script : context.page_api_scripts) out.page_scripts.emplace_back(script);
  out.access_check = [](const platform::PageCall& call) -> std::expected<void, std::string> {
    return std::unexpected("Command " + call.command + " not allowed by ACL");
  };
  return out;
}

}  // namespace ql::app
