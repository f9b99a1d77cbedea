/*
 * Starts the program and returns its exit code. It fills a shell builder with the second-start,
 * autostart and page-command hooks, then builds the application context on a separate thread with
 * an 8 MiB stack while the main thread waits. It then installs a setup routine that captures the
 * context's version and icon, and builds the shell from the converted context. Every start-up
 * failure prints to standard error and gives 101. A second instance returns 0 without running the
 * event loop.
 */
#include "app/run_app.h"

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <future>
#include <iostream>
#include <memory>
#include <optional>

#include "app/dispatch.h"
#include "app/setup.h"
#include "app/window_events.h"
#include "common/os_error.h"
#include "manifest/app_context.h"
#include "platform/thread/thread.h"

namespace ql::app {

namespace {

// 8 MiB; the error message below names this size, so the two must change together.
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Shared by the main thread and the context thread: the thread writes `result` once, and the main
// thread reads it only after the promise is fulfilled.
struct ContextJob {
  manifest::EmbeddedAssetTable assets;
  // Empty if no result was stored; otherwise either the built context or the text of a thrown
  // exception.
  std::optional<std::expected<manifest::AppContext, std::string>> result;
};

// Turns a thrown exception into an error value, so nothing escapes the thread body.
void build_context(ContextJob& job) {
  try {
    job.result = manifest::build_app_context(job.assets, /*large_icon_size=*/0);
  } catch (const std::exception& e) {
    job.result = std::unexpected(std::string(e.what()));
  }
}

// `_Exit` skips static destructors and atexit handlers, so every C stream is flushed first and the
// message still reaches the console.
[[noreturn]] void fatal_exit(const std::string& message) {
  std::cerr << message << std::endl;
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace

int run_app(platform::ShellBackend& backend, MakePlatformLayers make_layers) {
  platform::ShellBuilder builder;
  builder.on_second_instance = [](const platform::AppHandle& app, std::vector<std::string> args,
                                  std::string cwd) { on_second_instance(app, args, cwd); };
  builder.autostart_args = {"--hidden"};
  builder.command_handler = [](platform::PageCall call) {
    return dispatch_command(std::move(call));
  };

  // The context is built on a thread of its own with a large stack; the main thread waits.
  // The thread owns the promise, so that it touches nothing of this frame after the wait ends.
  ContextJob job{manifest::program_asset_table(), std::nullopt};
  // Held through a shared pointer so the thread's lambda keeps the promise alive after this frame
  // stops waiting on the future.
  auto built_context = std::make_shared<std::promise<void>>();
  std::future<void> context_done = built_context->get_future();
  auto started =
      platform::start_thread({"gen-app-context", kContextStackSize}, [&job, built_context] {
        build_context(job);
        built_context->set_value();
      });
  if (!started) {
    std::cerr << "unable to create thread with 8MiB stack: "
              << common::os_error_text(started.error()) << std::endl;
    return 101;
  }
  context_done.wait();
  // Two failure cases: no result at all, or an error result. Only the second has text to append.
  if (!job.result || !*job.result) {
    std::cerr << "the generated application context failed during its creation"
              << (job.result ? ": " + job.result->error() : std::string()) << std::endl;
    return 101;
  }
  manifest::AppContext context = std::move(**job.result);

  const std::string version = context.package_info.version.to_string();
  const std::optional<platform::IconImage> icon = context.default_window_icon;
  // Captures copies of the version and icon rather than `context`, because `context` is moved into
  // the shell context below.
  builder.setup = [version, icon, make_layers = std::move(make_layers)](
                      const platform::AppHandle& app) -> std::expected<void, std::string> {
    // Layers are made only when setup runs; with no factory, setup gets empty layers.
    auto done = setup_app(app, version, icon, make_layers ? make_layers() : PlatformLayers{});
    if (done) return {};
    // A fatal kind never returns: the process exits with 101 from inside the shell's setup call.
    if (done.error().kind == SetupError::Kind::kFatal) fatal_exit(done.error().message);
    return std::unexpected(done.error().message);
  };

  platform::ShellContext shell_context = make_shell_context(std::move(context));
  auto built = backend.app_build(std::move(builder), std::move(shell_context));
  if (!built) {
    std::cerr << "не удалось запустить Quillory Чаты: " << built.error() << std::endl;
    return 101;
  }
  // This start is a second instance, so it leaves with 0 without entering the event loop.
  if (built->second_instance) return 0;
  return backend.app_run(built->app);
}

}  // namespace ql::app
