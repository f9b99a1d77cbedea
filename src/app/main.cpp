// The process entry of the desktop client.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "common/env.h"
#include "platform/desktop/x11/desktop_x11.h"
#include "platform/loopback/loopback.h"
#include "platform/shell/chromium/browser_launch.h"
#include "platform/shell/chromium/shell_chromium.h"
#include "platform/shell/engine_choice.h"
#include "platform/shell/gtk/shell_gtk.h"
#include "platform/shell/gtk/webkit_features.h"

int main(int argc, char** argv) {
  pthread_setname_np(pthread_self(), "main");
  std::vector<std::string> args(argv, argv + argc);

  ql::platform::EngineFacts facts;
  facts.requested = ql::common::env_var("QLCHATS_ENGINE");
  facts.chromium = ql::platform::chromium::find_browser();
  // Asking WebKitGTK costs a moment; only do it when the answer matters.
  if (!facts.requested || facts.requested->empty()) facts.webkit_has_webrtc = ql::platform::gtk::webkit_has_webrtc();
  auto engine = ql::platform::choose_engine(facts);
  if (!engine) {
    std::cerr << engine.error() << std::endl;
    return 101;
  }
  std::unique_ptr<ql::platform::ShellBackend> backend;
  if (*engine == ql::platform::Engine::kChromium) {
    backend = ql::platform::chromium::make_chromium_backend(std::move(args), *facts.chromium);
  } else {
    backend = ql::platform::gtk::make_gtk_backend(std::move(args));
  }
  const int code = ql::app::run_app(*backend, [] {
    return ql::app::PlatformLayers{ql::platform::make_x11_desktop(), ql::platform::make_loopback()};
  });
  // Capture, audio and update threads may still run: end the process under them, without
  // running static destructors they might still use.
  std::fflush(nullptr);
  std::_Exit(code);
}
