// CPU time per second of captured sound: the audio slots (one and two at once, each with a reader
// polling like the page does) against `parec` recording the sink's monitor, while a player plays
// a tone. Run under a sound server with the default sink "ql_null":
//   tests/support/run-with-servers --pulse -- audio_capture_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "platform/loopback/pulse/loopback_pulse.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr auto kCaptureTime = 5s;

pid_t spawn(std::vector<std::string> argv, const char* stdout_path = "/dev/null") {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double self_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

// A tone player for the whole run.
struct Player {
  std::filesystem::path file = std::filesystem::temp_directory_path() / "ql-audio-bench-tone.wav";
  pid_t pid = 0;
  Player() {
    pid_t sox = spawn({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", file.string(), "synth",
                       "600", "sine", "440", "vol", "0.5"});
    if (sox > 0) waitpid(sox, nullptr, 0);
    pid = spawn({"paplay", file.string()});
    std::this_thread::sleep_for(500ms);
  }
  ~Player() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove(file);
  }
};

Player& player() {
  static Player p;
  return p;
}

double g_ours_one = 0;
double g_ours_two = 0;
double g_parec = 0;

void BM_AudioSlots(benchmark::State& state) {
  const int slots = static_cast<int>(state.range(0));
  const auto target_pid = static_cast<std::uint32_t>(player().pid);
  ql::audio::AudioState audio(ql::audio::AudioEnvironment{
      ql::platform::make_pulse_loopback(), [target_pid](std::uint64_t) { return target_pid; },
      static_cast<std::uint32_t>(getpid()), {}});
  for (auto _ : state) {
    for (int s = 0; s < slots; ++s) {
      auto started = ql::audio::start_audio_slot(audio, static_cast<std::uint8_t>(s), "app:1");
      if (!started) {
        state.SkipWithError(started.error().c_str());
        return;
      }
    }
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> samples{0};
    const double cpu_before = self_cpu_seconds();
    std::vector<std::thread> readers;
    for (int s = 0; s < slots; ++s) {
      readers.emplace_back([&, s] {
        while (!done.load()) {
          auto read = ql::audio::read_audio_slot(audio, static_cast<std::uint8_t>(s));
          if (!read) break;
          samples += read->size();
          std::this_thread::sleep_for(20ms);  // the page polls; it does not spin
        }
      });
    }
    std::this_thread::sleep_for(kCaptureTime);
    done.store(true);
    for (auto& r : readers) r.join();
    const double cpu = self_cpu_seconds() - cpu_before;
    for (int s = 0; s < slots; ++s) ql::audio::stop_audio_slot(audio.slots[s]);
    // CPU of the whole process per second of captured stream (each slot carries one stream of
    // that length, so two slots are counted together).
    const double sound_seconds = static_cast<double>(samples.load()) / 96000.0;
    const double per_second = cpu / (sound_seconds / slots) * 1000.0;
    state.counters["cpu_ms_per_s"] = per_second;
    state.counters["sound_s"] = sound_seconds;
    (slots == 1 ? g_ours_one : g_ours_two) = per_second;
  }
}
BENCHMARK(BM_AudioSlots)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Parec(benchmark::State& state) {
  (void)player();
  for (auto _ : state) {
    const pid_t parec = spawn({"parec", "-d", "ql_null.monitor", "--format=float32le",
                               "--rate=48000", "--channels=2", "--latency-msec=10"});
    if (parec <= 0) {
      state.SkipWithError("parec did not start");
      return;
    }
    std::this_thread::sleep_for(kCaptureTime);
    kill(parec, SIGTERM);
    int status = 0;
    rusage usage{};
    wait4(parec, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(kCaptureTime).count();
    g_parec = cpu_seconds(usage) / seconds * 1000.0;
    state.counters["cpu_ms_per_s"] = g_parec;
  }
}
BENCHMARK(BM_Parec)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_parec > 0) {
    std::printf("CPU ms per second of sound: one slot %.2f, two slots %.2f (both together), "
                "parec %.2f\n",
                g_ours_one, g_ours_two, g_parec);
    std::printf("ratio to parec: one slot %.2f, two slots %.2f\n", g_ours_one / g_parec,
                g_ours_two / g_parec);
  }
  return 0;
}
