#include <unistd.h>

#include "app/setup.h"
#include "app/system_opener.h"
#include "audio/audio_state.h"
#include "capture/capture_state.h"

namespace ql::app {

void register_states(const AppHandle& app, const PlatformLayers& layers) {
  app->manage(std::make_shared<capture::CaptureState>());
  audio::AudioEnvironment environment;
  environment.loopback = layers.loopback;
  std::weak_ptr<platform::Desktop> desktop = layers.desktop;
  environment.window_pid = [desktop](std::uint64_t window) -> std::uint32_t {
    auto layer = desktop.lock();
    if (!layer) return 0;
    return layer->window_facts(window).pid.value_or(0);
  };
  environment.own_pid = static_cast<std::uint32_t>(getpid());
  app->manage(std::make_shared<audio::AudioState>(std::move(environment)));
  // The main window's hooks ask it before an address goes to the system.
  app->manage(std::make_shared<SystemOpenerGate>());
  // The desktop layer itself is shared by every capture command.
  if (layers.desktop) app->manage(layers.desktop);
  // So is the system layer by every update run.
  if (layers.system) app->manage(layers.system);
}

}  // namespace ql::app
