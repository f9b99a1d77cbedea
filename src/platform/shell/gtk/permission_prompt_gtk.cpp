/*
 * Turns a WebKit permission request into a question kind and phrase, then answers it from a
 * process-wide map of earlier answers keyed by the page's origin and that kind, or else opens one
 * dialog per key and queues every further request with that key behind it. The dialog's response
 * stores an answer only for its two buttons and settles every queued request. Its destroy handler
 * denies only while that dialog is still the pending one for its key. Each queued request holds a
 * reference until it is settled.
 */
#include "platform/shell/gtk/permission_prompt_gtk.h"

#include "common/url.h"

namespace ql::platform::gtk {

namespace {

constexpr const char* kKeyData = "ql-permission-key";
constexpr const char* kHoldsText = "Ответ действует, пока программа работает.";

// The origin a decision is kept for and the host the dialog names.
struct PageOrigin {
  std::string origin;
  std::string host;
};

PageOrigin page_origin(const std::string& page_url) {
  auto url = common::url_parse(page_url);
  if (!url || !url->host) return {page_url, page_url};
  std::string origin = url->scheme + "://" + *url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return {origin, *url->host};
}

}  // namespace

std::optional<PermissionQuestion> permission_question(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    return PermissionQuestion{"geolocation", "запрашивает ваше местоположение"};
  }
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Display capture is checked before audio and video; a media request that reports neither
    // audio nor video falls through to the microphone kind "media:a".
    if (webkit_user_media_permission_is_for_display_device(media)) {
      return PermissionQuestion{"display", "хочет показывать ваш экран"};
    }
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    const bool video = webkit_user_media_permission_is_for_video_device(media);
    if (audio && video) return PermissionQuestion{"media:av", "просит доступ к камере и микрофону"};
    if (video) return PermissionQuestion{"media:v", "просит доступ к камере"};
    return PermissionQuestion{"media:a", "просит доступ к микрофону"};
  }
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    return PermissionQuestion{"notifications", "хочет показывать уведомления"};
  }
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    return PermissionQuestion{"clipboard", "хочет прочитать буфер обмена"};
  }
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) {
    auto* access = WEBKIT_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request);
    const char* domain =
        webkit_website_data_access_permission_request_get_requesting_domain(access);
    // A null domain gives the kind "storage:" with an empty domain; each requesting domain gets
    // its own kind, so each is answered separately.
    const std::string requesting = domain ? domain : "";
    return PermissionQuestion{"storage:" + requesting,
                              "просит доступ к своим данным (" + requesting + ")"};
  }
  return std::nullopt;
}

bool PermissionPrompts::ask(GtkWindow* parent, const std::string& page_url,
                            WebKitPermissionRequest* request) {
  const std::optional<PermissionQuestion> question = permission_question(request);
  if (!question) return false;
  const PageOrigin page = page_origin(page_url);
  const std::string key = page.origin + " " + question->kind;

  if (auto known = answers_.find(key); known != answers_.end()) {
    known->second ? webkit_permission_request_allow(request)
                  : webkit_permission_request_deny(request);
    return true;
  }
  // operator[] makes the entry on the first request; later ones with the same key only join its
  // list while the dialog is up.
  Pending& pending = pending_[key];
  pending.requests.emplace_back(WEBKIT_PERMISSION_REQUEST(g_object_ref(request)));
  if (pending.dialog != nullptr) return true;

  const std::string text = page.host + " " + question->phrase + ".";
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kHoldsText);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Запретить", GTK_RESPONSE_REJECT, "Разрешить",
                         GTK_RESPONSE_ACCEPT, nullptr);
  // "Запретить" is the default and holds the focus: Enter denies, Tab moves to "Разрешить".
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  gtk_widget_grab_focus(
      gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT));
  gtk_window_set_title(GTK_WINDOW(dialog), kPermissionPromptTitle);
  // The static callbacks find their key through this copy, which is freed with the dialog.
  g_object_set_data_full(G_OBJECT(dialog), kKeyData, g_strdup(key.c_str()), g_free);
  g_signal_connect(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, PermissionPrompts* self) {
        const std::string key = static_cast<const char*>(g_object_get_data(G_OBJECT(d), kKeyData));
        const bool allow = response == GTK_RESPONSE_ACCEPT;
        // Any other response, such as GTK_RESPONSE_DELETE_EVENT when the dialog is closed, denies
        // the queued requests without storing an answer, so the next request asks again.
        if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT)
          self->answers_[key] = allow;
        self->settle(key, allow);
        // The destroy handler runs here but finds nothing, because settle has already erased the
        // key.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      this);
  // Gone with its window before an answer: nothing is decided.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, PermissionPrompts* self) {
                     const std::string key =
                         static_cast<const char*>(g_object_get_data(G_OBJECT(d), kKeyData));
                     // Comparing the dialog keeps a destroy from settling a newer dialog that
                     // reused the key after this one was answered.
                     if (auto it = self->pending_.find(key);
                         it != self->pending_.end() && it->second.dialog == d) {
                       self->settle(key, false);
                     }
                   }),
                   this);
  pending.dialog = dialog;
  gtk_widget_show_all(dialog);
  return true;
}

void PermissionPrompts::settle(const std::string& key, bool allow) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  // The entry is taken out and erased before any request is answered; the moved vector drops each
  // reference when the function returns.
  std::vector<gio::GObjectRef<WebKitPermissionRequest>> requests = std::move(it->second.requests);
  pending_.erase(it);
  for (const auto& request : requests) {
    allow ? webkit_permission_request_allow(request.get())
          : webkit_permission_request_deny(request.get());
  }
}

}  // namespace ql::platform::gtk
