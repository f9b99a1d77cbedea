// The body of one "ql-audio" thread: activates a loopback capture for one target, reports the
// start, then moves captured sound into the session's buffer until `stop` is set or a loopback
// call fails. A capture that delivers nothing while its target is silent has the gaps filled with
// silence so the stream keeps real time; one that keeps its own time is taken as it comes, since
// a gap there is only late sound. Its last act is to set the buffer's `finished`.
//
// Runs on its own detached thread, never joined. It shares `stop` and `buffer` with the slot's
// session; `stop` is read without a lock at the top of every pass, and the buffer's mutex is
// taken only around an append and around setting `finished`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_buffer.h"
#include "common/channel.h"
#include "platform/loopback/loopback.h"

namespace ql::audio {

// The start report: success (no error) or the error text the start rejects with.
struct StartReport {
  std::optional<std::string> error;
};

inline constexpr auto kActivationWait = std::chrono::seconds(4);
inline constexpr auto kEventWait = std::chrono::milliseconds(30);
inline constexpr auto kSilenceThreshold = std::chrono::milliseconds(30);

inline constexpr char kCaptureUnavailablePrefix[] =
    "захват звука недоступен (нужна Windows 10 версии 2004 или новее)";
inline constexpr char kCapturePrefix[] = "захват звука";
inline constexpr char kNoAnswerText[] = "Windows не ответила на захват звука";
inline constexpr char kTargetNotSeparableText[] =
    "звук этого окна не отличить от звука другой программы в песочнице";

// "захват звука: <message>"; for a target whose sound cannot be told apart from another
// program's, `kTargetNotSeparableText`.
std::string capture_error_text(const platform::LoopbackError& error);

// Stereo frames of silence that stand in for `elapsed` without sound: whole microseconds ×
// 48,000 / 1,000,000, rounded down.
std::uint64_t silence_frames(std::chrono::nanoseconds elapsed);

void audio_capture_thread(common::Sender<StartReport> report,
                          std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<AudioBuffer> buffer, platform::LoopbackTarget target,
                          std::shared_ptr<platform::Loopback> loopback);

}  // namespace ql::audio
