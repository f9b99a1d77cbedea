#include "app/base_url.h"

#include <optional>

#include "common/env.h"
#include "manifest/deployment.h"

namespace ql::app {

std::string base_url() {
  if (auto value = common::env_var("QLCHATS_BASE")) return *value;
  return std::string(manifest::kChatOrigin);
}

std::string build_start_url() {
  std::optional<std::string> query;
  if (auto as = common::env_var("QLCHATS_AS")) query = "as=" + *as;
  std::string url = base_url() + "/";
  if (query) url += "?" + *query;
  return url;
}

}  // namespace ql::app
