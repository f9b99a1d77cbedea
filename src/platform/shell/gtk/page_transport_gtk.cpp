#include "platform/shell/gtk/page_transport_gtk.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/shell/gtk/gtk_support.h"
#include "platform/shell/gtk/page_bridge_protocol.h"

namespace ql::platform::gtk {

namespace {

// A reply waiting for the main thread, where WebKit may be called.
struct PendingReply {
  WebKitUserMessage* message;  // referenced; released after the reply
  EncodedReply reply;
  MainContextHandover handover;
};

gboolean send_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  pending->handover.receive();
  EncodedReply& reply = pending->reply;
  // The bytes move into the GVariant without a copy; the variant frees them.
  auto* owned = new EncodedReply(std::move(reply));
  const bool bytes = owned->kind == EncodedReply::Kind::kBytes;
  const void* data_ptr = bytes ? static_cast<const void*>(owned->bytes.data()) : owned->text.data();
  const gsize size = bytes ? owned->bytes.size() : owned->text.size();
  GVariant* payload = g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, data_ptr, size, TRUE,
                                              [](gpointer p) { delete static_cast<EncodedReply*>(p); }, owned);
  GVariant* parameters = g_variant_new("(u@ay)", static_cast<guint32>(owned->kind), payload);
  webkit_user_message_send_reply(pending->message, webkit_user_message_new(kPageCallMessage, parameters));
  return G_SOURCE_REMOVE;
}

void release_pending(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  g_object_unref(pending->message);
  delete pending;
}

}  // namespace

std::expected<std::string, std::string> page_extension_folder() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("cannot find the program's folder: " + error.message());
  const std::filesystem::path folder = exe.parent_path() / "web-extensions";
  if (!std::filesystem::is_regular_file(folder / kExtensionFile, error)) {
    return std::unexpected("the page bridge is missing: " + (folder / kExtensionFile).string());
  }
  return folder.string();
}

void configure_page_transport(WebKitWebContext* context, const std::string& folder,
                              const std::vector<std::string>& page_scripts) {
  const std::vector<std::string> scripts = instantiate_page_scripts(page_scripts, kTransportName);
  std::vector<const char*> texts;
  for (const std::string& s : scripts) texts.push_back(s.c_str());
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_strv(texts.data(), static_cast<gssize>(texts.size())));
}

bool receive_page_call(PageChannel& channel, const std::string& window_label, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr || std::strcmp(name, kPageCallMessage) != 0) return false;

  g_object_ref(message);
  auto reply = [message](EncodedReply r) {
    auto* pending = new PendingReply{message, std::move(r), {}};
    pending->handover.send();
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, send_reply, pending, release_pending);
  };
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageCallType))) {
    // Not from the extension's code; answered, never dispatched.
    reply(encode_reply(Reply::reject("malformed page call")));
    return true;
  }
  const char* command = nullptr;
  const char* document_url = nullptr;
  gboolean main_frame = FALSE;
  gboolean raw = FALSE;
  GVariant* payload = nullptr;
  g_variant_get(parameters, "(&s&sbb@ay)", &command, &document_url, &main_frame, &raw, &payload);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(payload, &size, 1));
  PageRequest request(command, std::string_view(size ? data : "", size));
  request.raw = raw != FALSE;
  // WebKit's own error pages never appear in this shell (each window shows its own error page at
  // about:blank instead), so no call comes from one.
  CallerIdentity caller{window_label, main_frame != FALSE, document_url, false};
  channel.receive(std::move(caller), request, std::move(reply));
  g_variant_unref(payload);
  return true;
}

}  // namespace ql::platform::gtk
