// The process entry of the desktop client.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "platform/desktop/x11/desktop_x11.h"
#include "platform/loopback/loopback.h"
#include "platform/shell/gtk/shell_gtk.h"

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  std::vector<std::string> args(argv, argv + argc);
  auto backend = ql::platform::gtk::make_gtk_backend(std::move(args));
  const int code = ql::app::run_app(*backend, [] {
    return ql::app::PlatformLayers{ql::platform::make_x11_desktop(), ql::platform::make_loopback()};
  });
  // Capture, audio and update threads may still run: end the process under them, without
  // running static destructors they might still use.
  std::fflush(nullptr);
  std::_Exit(code);
}
