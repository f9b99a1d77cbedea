// Chromium backend of the web-view shell.
//
// Wraps: Debian's Chromium, started once per run with a private profile and driven over its
// DevTools pipe (devtools_pipe_chromium.h); each program window is one Chromium app window whose
// page target the shell attaches to. Window-manager requests go through X11
// (browser_windows_x11.h). The GLib main loop runs on the main thread; the tray, notifications,
// single instance, start at sign-in and the system opener are the GIO services shared with the GTK
// backend. Packages: chromium (run time), libx11-dev, libglib2.0-dev.
//
// Threads: every browser and X11 decision happens on the main thread. Methods called from other
// threads post to the main context and, when they answer, wait for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell_builder.h"

namespace ql::platform::chromium {

// `args`: the process's command line (program path first). `browser`: the browser executable.
std::unique_ptr<ShellBackend> make_chromium_backend(std::vector<std::string> args,
                                                    std::string browser);

}  // namespace ql::platform::chromium
