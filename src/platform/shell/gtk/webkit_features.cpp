#include "platform/shell/gtk/webkit_features.h"

#include <webkit2/webkit2.h>

#include <string_view>

#include "platform/shell/gio/glib_handles.h"

namespace ql::platform::gtk {

bool webkit_has_webrtc() {
  // Builds without WebRTC do not compile the switch in at all.
  gio::GHandle<WebKitFeatureList, webkit_feature_list_unref> features(
      webkit_settings_get_all_features());
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()) && !found; ++i) {
    const char* id = webkit_feature_get_identifier(webkit_feature_list_get(features.get(), i));
    found = id != nullptr && std::string_view(id).starts_with("PeerConnection");
  }
  return found;
}

}  // namespace ql::platform::gtk
