// Opening URLs through GIO's default application lookup (package libglib2.0-dev).
#include "platform/shell/gtk/open_uri_gio.h"

#include <gio/gio.h>

namespace ql::platform::gtk {

std::expected<void, std::string> open_with_system(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "no handler";
  g_clear_error(&error);
  return std::unexpected(std::move(text));
}

}  // namespace ql::platform::gtk
