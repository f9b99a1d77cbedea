// The process entry of the desktop client: the one place that makes the platform layers. Which
// backend each factory makes is chosen by the build (src/app/CMakeLists.txt).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/run_app.h"
#include "platform/desktop/desktop.h"
#include "platform/loopback/loopback.h"
#include "platform/shell/shell_builder.h"
#include "platform/system/system.h"
#include "platform/thread/thread.h"

int main(int argc, char** argv) {
  ql::platform::name_this_thread("main");
  auto backend = ql::platform::make_shell_backend(std::vector<std::string>(argv, argv + argc));
  if (!backend) {
    std::cerr << backend.error() << std::endl;
    return 101;
  }
  const int code = ql::app::run_app(**backend, [] {
    return ql::app::PlatformLayers{ql::platform::make_desktop(), ql::platform::make_loopback(),
                                   ql::platform::make_system()};
  });
  // Capture, audio and update threads may still run: end the process under them, without
  // running static destructors they might still use.
  std::fflush(nullptr);
  std::_Exit(code);
}
