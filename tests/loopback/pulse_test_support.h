// Helpers of the sound-server tests: child processes, tone files, a private sound server and a
// tone detector.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace ql::testing {

// True while a process of session `session` runs (zombies do not count).
inline bool session_runs(pid_t session) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // The fields after the command name: state, parent, process group, session.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t parent = 0, group = 0, its_session = 0;
    if (fields >> state >> parent >> group >> its_session && its_session == session &&
        state != "Z") {
      return true;
    }
  }
  return false;
}

// A process that is not our descendant: started through a shell that exits at once, so it is
// handed to the system's reaper. It leads a session of its own; on destruction everything in that
// session is killed (a sandbox's first process ignores SIGTERM) and gone before the next test
// looks for its windows or its sound.
class DetachedProcess {
 public:
  explicit DetachedProcess(const std::string& command_line, const std::string& pid_file) {
    // A background job of a shell without job control is no group leader, so setsid makes
    // the new session in place: $! is the command's own process.
    const std::string script =
        "setsid " + command_line + " >/dev/null 2>&1 & echo $! > " + pid_file;
    ChildProcess shell({"sh", "-c", script});
    shell.wait_exit(std::chrono::seconds(10));
    if (FILE* f = std::fopen(pid_file.c_str(), "r")) {
      if (std::fscanf(f, "%d", &pid_) != 1) pid_ = 0;
      std::fclose(f);
    }
  }
  ~DetachedProcess() {
    if (pid_ <= 0) return;
    if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
    eventually([&] { return !session_runs(pid_); }, std::chrono::seconds(10));
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// True when this process sees only the processes of its own test run: process 1 is the runner
// of `run-with-servers --pidns`.
inline bool own_process_table() {
  std::ifstream cmdline("/proc/1/cmdline");
  const std::string text((std::istreambuf_iterator<char>(cmdline)),
                         std::istreambuf_iterator<char>());
  return text.find("run-with-servers") != std::string::npos;
}

// A command line that runs the shell script `script` as process 1 of a new PID namespace (as a
// sandbox does), with /proc to match; the namespace ends when that command is ended.
inline std::string in_pid_namespace(const std::string& script) {
  return std::string(getuid() == 0 ? "" : "unshare --user --map-root-user ") +
         "unshare --pid --kill-child --mount-proc sh -c '" + script + "'";
}

// The output of a command line, or nothing when it fails.
inline std::optional<std::string> command_output(const std::string& command_line) {
  FILE* pipe = popen(command_line.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe)) out += chunk;
  return pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

// The first window of the test's X server whose title is `title` (xdotool's pattern), waiting
// until it shows; 0 when it never does.
inline std::uint64_t find_window(const std::string& title) {
  std::uint64_t window = 0;
  eventually([&] {
    const auto out = command_output("xdotool search --name '^" + title + "$' 2>/dev/null");
    window = out ? std::strtoull(out->c_str(), nullptr, 10) : 0;
    return window != 0;
  });
  return window;
}

// Writes a stereo 48 kHz WAV file holding a sine tone.
inline bool write_tone(const std::filesystem::path& file, int hz, int seconds) {
  ChildProcess sox({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", file.string(), "synth",
                    std::to_string(seconds), "sine", std::to_string(hz), "vol", "0.5"});
  return sox.wait_exit(std::chrono::seconds(30)) == 0;
}

// Power of the left channel of interleaved stereo `samples` at `hz` (Goertzel).
inline double tone_power(std::span<const float> samples, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / 48000.0;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2, ++n) {
    const double s0 = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  if (n == 0) return 0;
  return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (static_cast<double>(n) * n);
}

// Amplitude of a sine of `hz` in the left channel (0.5 for a tone at half of full scale).
inline double tone_amplitude(std::span<const float> samples, double hz) {
  return 2.0 * std::sqrt(tone_power(samples, hz));
}

// The pieces the levels are measured over: 50 ms, a whole number of periods of every tone of
// the tests (440, 660 and 880 Hz), interleaved stereo.
inline constexpr std::size_t kPieceSamples = 4800;

// True when a piece of sound holds a dropout: at least 16 frames of exact digital silence on both
// channels, which no tone has. A sound server that misses its deadline on a busy machine plays
// such silence into every stream; the capture records it as played.
inline bool has_dropout(std::span<const float> samples) {
  std::size_t run = 0;
  for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
    run = samples[i] == 0.0f && samples[i + 1] == 0.0f ? run + 1 : 0;
    if (run >= 16) return true;
  }
  return false;
}

// The typical amplitude of `hz` over the 50 ms pieces without a dropout (their median); 0 when
// every piece has one.
inline double tone_level(std::span<const float> samples, double hz) {
  std::vector<double> levels;
  for (std::size_t at = 0; at + kPieceSamples <= samples.size(); at += kPieceSamples) {
    const auto piece = samples.subspan(at, kPieceSamples);
    if (!has_dropout(piece)) levels.push_back(tone_amplitude(piece, hz));
  }
  if (levels.empty()) return 0;
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  return levels[levels.size() / 2];
}

// True when `hz` is clearly present: far above the power at unrelated frequencies.
inline bool has_tone(std::span<const float> samples, double hz) {
  const double p = tone_power(samples, hz);
  const double noise = std::max(
      {tone_power(samples, 310), tone_power(samples, 555), tone_power(samples, 1230), 1e-9});
  return p > 1e-4 && p > 50 * noise;
}

}  // namespace ql::testing
