// Opening URLs through GIO's default application lookup (package libglib2.0-dev).
#include "platform/shell/gio/open_uri_gio.h"

#include <gio/gio.h>

#include "platform/shell/gio/glib_handles.h"

namespace ql::platform::gio {

std::expected<void, std::string> open_with_system(const std::string& url) {
  GErrorSlot error;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) return {};
  return std::unexpected(error ? error.message() : "no handler");
}

}  // namespace ql::platform::gio
