/*
 * Starts and stops the single capture session kept in a shared CaptureState. Every stop and every
 * start raises state.generation under control_lock. A start records its own generation and drops
 * the lock for the slow platform setup. It then retakes the lock and publishes its control and
 * frame slot only if the generation has not moved meanwhile. The frame slot pointer is swapped
 * under its own frame_slot_lock.
 */
#include "capture/session.h"

#include <algorithm>
#include <utility>

#include "capture/capture_handler.h"
#include "capture/source_id.h"
#include "capture/sources.h"

namespace ql::capture {
namespace {

// Takes the current session and slot out and ends them. Returns the new generation.
// Requires `state.control_lock` held.
std::uint64_t stop_locked(CaptureState& state) {
  state.control_lock.assert_held();
  ++state.generation;
  // Moving out of an optional leaves it engaged with a moved-from value, so the reset is what
  // makes the state show no session.
  std::optional<platform::SessionControl> control = std::move(state.control);
  state.control.reset();
  std::shared_ptr<FrameSlot> slot;
  {
    // The slot lock is held only for the swap; finish and the join below run without it.
    auto guard = state.frame_slot_lock.lock();
    slot = std::move(state.frame_slot);
  }
  // Waiting frame requests are released before the possibly slow join.
  if (slot) slot->finish();
  if (control) control->stop_and_join();
  return state.generation;
}

}  // namespace

std::expected<platform::MonitorInfo, std::string> monitor_from_position(platform::Desktop& desktop,
                                                                        std::uint64_t position) {
  // Positions are 1-based, so 0 is refused before enumerating; with three monitors, position 3
  // reads index 2 and position 4 gives NotFound.
  if (position == 0) return std::unexpected(std::string("IndexIsLowerThanOne"));
  auto monitors = desktop.monitors();
  if (!monitors) return std::unexpected("WindowsError(" + monitors.error() + ")");
  if (position > monitors->size()) return std::unexpected(std::string("NotFound"));
  return (*monitors)[position - 1];
}

CaptureFlags capture_flags_for(std::uint32_t fps, std::uint32_t max_w, std::uint32_t max_h) {
  CaptureFlags flags;
  // Example: fps 0 with a 100 x 5000 box gives quality 82, fps 1 and a 320 x 2160 box.
  flags.quality = fps < 24 ? 82 : 75;
  flags.fps = fps == 0 ? 1 : std::min<std::uint32_t>(fps, 60);
  flags.max_w = std::clamp<std::uint32_t>(max_w, 320, 3840);
  flags.max_h = std::clamp<std::uint32_t>(max_h, 180, 2160);
  return flags;
}

void stop_capture(CaptureState& state) {
  auto guard = state.control_lock.lock();
  stop_locked(state);
}

std::expected<void, std::string> start_capture(CaptureState& state, platform::Desktop& desktop,
                                               std::string_view id, std::uint32_t fps,
                                               std::uint32_t max_w, std::uint32_t max_h) {
  std::uint64_t my_generation;
  {
    auto guard = state.control_lock.lock();
    // The old session is stopped before the id is even checked, so a start with a bad id still
    // leaves nothing running.
    stop_locked(state);
    // This start's own generation; the lock is released next so the setup below does not block
    // stops.
    my_generation = ++state.generation;
  }

  CaptureFlags flags = capture_flags_for(fps, max_w, max_h);
  auto slot = std::make_shared<FrameSlot>();
  flags.frame_slot = slot;

  auto parsed = parse_source_id(id);
  if (!parsed) return std::unexpected(std::string(kBadId));

  platform::SessionSettings settings;
  if (parsed->kind == SourceKind::kWindow) {
    if (!window_can_be_captured(desktop.window_facts(parsed->number))) {
      return std::unexpected(std::string(kWindowGone));
    }
    settings.item.kind = platform::CaptureItemKind::kWindow;
    settings.item.window = parsed->number;
  } else {
    auto monitor = monitor_from_position(desktop, parsed->number);
    if (!monitor) return std::unexpected(monitor.error());
    settings.item.kind = platform::CaptureItemKind::kMonitor;
    settings.item.monitor = std::move(*monitor);
  }
  settings.capture_cursor = true;
  // The factory copies flags, so every handler it makes shares this start's slot.
  settings.make_handler = [flags]() -> std::unique_ptr<platform::FrameHandler> {
    return CaptureHandler::create(flags);
  };

  auto control = desktop.start_session(std::move(settings));
  if (!control) return std::unexpected(control.error().text());

  auto guard = state.control_lock.lock();
  // Every stop and start raises the generation under this lock, so any difference means this start
  // was overtaken.
  if (state.generation != my_generation) {
    // A stop or a newer start came while this session was being set up: it must not run on.
    control->stop_and_join();
    slot->finish();
    return std::unexpected(common::Ended{}.text());
  }
  if (state.control) state.control->stop_and_join();  // not expected: kept safe all the same
  state.control = std::move(*control);
  std::shared_ptr<FrameSlot> previous;
  {
    auto slot_guard = state.frame_slot_lock.lock();
    previous = std::exchange(state.frame_slot, slot);
  }
  if (previous) previous->finish();
  return {};
}

}  // namespace ql::capture
