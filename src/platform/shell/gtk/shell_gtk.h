// GTK 3 + WebKitGTK 4.1 backend of the web-view shell.
//
// Wraps: the GTK main loop on the main thread, one WebKit web context with the shell's web process
// extension (page calls, page_transport_gtk.h) and the `ql` URI scheme for embedded pages
// (embedded_pages_gtk.h), GtkWindow + WebKitWebView per window (window_gtk.h), plus the desktop
// services (tray, notifications, single instance, start at sign-in, opening URLs). Packages:
// libgtk-3-dev, libwebkit2gtk-4.1-dev.
//
// The extension, libquillory-page-bridge.so, lives in the folder "web-extensions" beside the
// executable; the build puts it there, and the shell builds no window without it.
//
// Threads: every GTK call happens on the main thread. Methods called from other threads post
// to the main context and, when they answer, wait for the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/shell/shell_builder.h"

namespace ql::platform::gtk {

// `args`: the process's command line (program path first).
std::unique_ptr<ShellBackend> make_gtk_backend(std::vector<std::string> args);

}  // namespace ql::platform::gtk
