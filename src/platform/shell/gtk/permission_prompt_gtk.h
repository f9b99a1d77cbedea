// The GTK shell's answer to a page's permission request that the window's own policy leaves
// open: a small dialog over the window asks the user, "Разрешить" or "Запретить".
//
// The answer holds for the page's origin and that kind of request, in every window, until the
// program ends; closing the dialog without an answer denies this request only, and the next one
// asks again. Requests of one origin and kind that come while their dialog is up wait for its
// answer. The names of cameras and microphones go with the right to use them (the window's
// policy), protected media is not asked about, and what is no page permission (installing media
// plug-ins) or what WebKit grants by itself (pointer lock) is left to WebKit.
//
// Threads: main thread. Ownership: the shell owns one for the life of the process; each open
// dialog holds a reference to the requests it will answer, and a dialog that goes away with its
// window denies them.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/gio/glib_handles.h"

namespace ql::platform::gtk {

inline constexpr const char* kPermissionPromptTitle = "Разрешение — Quillory Чаты";

// What the dialog asks about a request, and under which key its answer is kept.
struct PermissionQuestion {
  std::string kind;    // the key's kind part, e.g. "geolocation", "media:av"
  std::string phrase;  // what the page wants, after its host: "запрашивает ваше местоположение"
};

// The question for `request`, or nothing when the shell leaves it to WebKit.
std::optional<PermissionQuestion> permission_question(WebKitPermissionRequest* request);

class PermissionPrompts {
 public:
  PermissionPrompts() = default;
  PermissionPrompts(const PermissionPrompts&) = delete;
  PermissionPrompts& operator=(const PermissionPrompts&) = delete;

  // Answers `request` of the page shown at `page_url` in `parent`: from an earlier answer, or by
  // asking. False when the shell leaves the request to WebKit.
  bool ask(GtkWindow* parent, const std::string& page_url, WebKitPermissionRequest* request);

 private:
  struct Pending {
    GtkWidget* dialog = nullptr;
    std::vector<gio::GObjectRef<WebKitPermissionRequest>> requests;
  };
  // Answers and releases every request waiting under `key`.
  void settle(const std::string& key, bool allow);

  std::map<std::string, bool> answers_;     // origin and kind -> allowed
  std::map<std::string, Pending> pending_;  // origin and kind -> its open dialog
};

}  // namespace ql::platform::gtk
