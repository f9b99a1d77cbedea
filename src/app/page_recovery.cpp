/*
 * The pause doubles with each quick death and resets after a calm spell; the reload thread holds
 * the app weakly and hops back to the main thread.
 */
#include "app/page_recovery.h"

#include <algorithm>
#include <thread>

#include "app/policies.h"
#include "audio/audio_state.h"
#include "capture/session.h"

namespace ql::app {

PageRecovery::PageRecovery(Clock clock) : clock_(std::move(clock)) {
  // An empty clock means the real steady clock.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::chrono::milliseconds PageRecovery::next_pause() {
  const auto now = clock_();
  // reloaded_at_ holds when the reload falls due (now plus the pause), so calm is counted from
  // there; for example, deaths at 0 s and 0.1 s give 250 ms, then 500 ms.
  if (!reloaded_at_ || now - *reloaded_at_ >= kCalm) {
    pause_ = kFirstPause;
  } else {
    pause_ = std::min(pause_ * 2, kLongestPause);
  }
  reloaded_at_ = now + pause_;
  return pause_;
}

void end_page_sessions(const AppHandle& app) {
  if (auto cap = app->state<capture::CaptureState>()) capture::stop_capture(*cap);
  if (auto aud = app->state<audio::AudioState>()) {
    for (std::uint8_t slot : {0, 1}) audio::stop_audio_slot(audio::select_audio_slot(*aud, slot));
  }
}

void on_main_page_gone(const AppHandle& app, PageRecovery& recovery) {
  end_page_sessions(app);
  const std::chrono::milliseconds pause = recovery.next_pause();
  std::weak_ptr<platform::Shell> weak = app;
  std::thread([weak, pause] {
    std::this_thread::sleep_for(pause);
    auto app = weak.lock();
    if (!app) return;
    app->run_on_main_thread([app] {
      end_page_sessions(app);
      navigate_main_window(app);
    });
  }).detach();
}

}  // namespace ql::app
