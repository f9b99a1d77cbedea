// A minimal program on the real GTK shell backend for the display-loss test: the shell's own
// display plus a screen capture session on a connection of its own. Prints "ready" once the
// session delivered a frame and "ended" when the session ends; the shell decides how the
// process ends when the display goes away.
#include <cstdio>
#include <memory>
#include <thread>

#include "capture/frame_wait.h"
#include "capture/session.h"
#include "platform/desktop/x11/desktop_x11.h"
#include "platform/shell/gtk/shell_gtk.h"

int main(int argc, char** argv) {
  using namespace ql;
  auto backend = platform::gtk::make_gtk_backend({argv[0]});
  std::shared_ptr<platform::Desktop> desktop = platform::x11::make_x11_desktop();
  auto state = std::make_shared<capture::CaptureState>();
  platform::ShellBuilder builder;
  builder.setup = [desktop, state](const platform::AppHandle&) -> std::expected<void, std::string> {
    auto started = capture::start_capture(*state, *desktop, "m:1", 5, 640, 360);
    if (!started) return std::unexpected(started.error());
    std::thread([state] {
      std::uint64_t seq = 0;
      bool ready = false;
      for (;;) {
        auto frame = capture::wait_frame(*state, seq);
        if (!frame) break;
        seq = frame->seq;
        if (!ready) std::printf("ready\n");
        std::fflush(stdout);
        ready = true;
      }
      std::printf("ended\n");
      std::fflush(stdout);
    }).detach();
    return {};
  };
  platform::ShellContext context;
  context.app_id = "com.quillory.test.display-loss";
  auto built = backend->app_build(std::move(builder), std::move(context));
  if (!built || !built->app) {
    std::fprintf(stderr, "probe: no shell\n");
    return 2;
  }
  return backend->app_run(built->app);
}
