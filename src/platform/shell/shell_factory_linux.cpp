// The shell backend of this build: WebKitGTK, or Chromium over its DevTools pipe where the
// engine choice (engine_choice.h) asks for it.
#include "platform/shell/chromium/browser_launch_chromium.h"
#include "platform/shell/chromium/backend_factory_chromium.h"
#include "platform/shell/engine_choice.h"
#include "platform/shell/gtk/shell_gtk.h"
#include "platform/shell/gtk/webkit_features.h"
#include "platform/shell/shell_builder.h"

#include "common/env.h"

namespace ql::platform {

std::expected<std::unique_ptr<ShellBackend>, std::string> make_shell_backend(
    std::vector<std::string> args) {
  EngineFacts facts;
  facts.requested = common::env_var("QLCHATS_ENGINE");
  facts.chromium = chromium::find_browser();
  // Asking WebKitGTK costs a moment; only do it when the answer matters.
  if (!facts.requested || facts.requested->empty())
    facts.webkit_has_webrtc = gtk::webkit_has_webrtc();
  auto engine = choose_engine(facts);
  if (!engine) return std::unexpected(engine.error());
  if (*engine == Engine::kChromium)
    return chromium::make_chromium_backend(std::move(args), *facts.chromium);
  return gtk::make_gtk_backend(std::move(args));
}

}  // namespace ql::platform
