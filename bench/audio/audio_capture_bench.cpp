// CPU time per second of captured sound: the audio slots (one and two at once, each with a reader
// polling like the page does) against as many `parec` streams recording the sink's monitor,
// while a player plays a tone; with each, the sound server's own CPU meanwhile (a recorder may
// shift work onto the server). Run under a sound server with the default sink "ql_null":
//   tests/support/run-with-servers --pulse -- audio_capture_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The process of the sound server named by $PULSE_SERVER ("unix:PATH"), asked of its socket; 0
// when there is none.
pid_t sound_server_pid() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr || std::strncmp(server, "unix:", 5) != 0) return 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, server + 5, sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ucred peer{};
  socklen_t size = sizeof peer;
  const bool known = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
  close(fd);
  return known ? peer.pid : 0;
}

// CPU seconds so far of process `pid` (0 when it cannot be read).
double process_cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 0; i < 13 && fields >> field; ++i) {
    if (i >= 11) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The sound server's CPU while it lives.
struct ServerCpu {
  pid_t pid = sound_server_pid();
  double start = process_cpu_seconds(pid);
  double per_second(double seconds) const {
    return pid ? (process_cpu_seconds(pid) - start) / seconds * 1000.0 : -1;
  }
};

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

// CPU ms per second of sound, [streams - 1]: the program's side, parec's, and the sound server's
// meanwhile.
struct Side {
  double own = 0;
  double server = 0;
};
Side g_ours[2];
Side g_parec[2];

void BM_AudioSlots(benchmark::State& state) {
  const int slots = static_cast<int>(state.range(0));
  const auto target_pid = static_cast<std::uint32_t>(player().pid);
  ql::audio::AudioState audio(
      ql::audio::AudioEnvironment{ql::platform::pulse::make_pulse_loopback(),
                                  [target_pid](std::uint64_t) { return target_pid; },
                                  static_cast<std::uint32_t>(getpid()),
                                  {}});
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
    const ServerCpu server;
    const auto t0 = std::chrono::steady_clock::now();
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
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double server_per_second = server.per_second(elapsed);
    for (int s = 0; s < slots; ++s) ql::audio::stop_audio_slot(audio.slots[s]);
    // CPU of the whole process per second of captured stream (each slot carries one stream of
    // that length, so two slots are counted together).
    const double sound_seconds = static_cast<double>(samples.load()) / 96000.0;
    const double per_second = cpu / (sound_seconds / slots) * 1000.0;
    state.counters["cpu_ms_per_s"] = per_second;
    state.counters["sound_s"] = sound_seconds;
    state.counters["server_ms_per_s"] = server_per_second;
    g_ours[slots - 1] = {per_second, server_per_second};
  }
}
BENCHMARK(BM_AudioSlots)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Parec(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  (void)player();
  for (auto _ : state) {
    const ServerCpu server;
    std::vector<pid_t> recorders;
    for (int s = 0; s < streams; ++s) {
      const pid_t parec = spawn({"parec", "-d", "ql_null.monitor", "--format=float32le",
                                 "--rate=48000", "--channels=2", "--latency-msec=10"});
      if (parec > 0) recorders.push_back(parec);
    }
    if (recorders.size() != static_cast<std::size_t>(streams))
      state.SkipWithError("parec did not start");
    if (!recorders.empty()) std::this_thread::sleep_for(kCaptureTime);
    double cpu = 0;
    for (const pid_t parec : recorders) {
      kill(parec, SIGTERM);
      int status = 0;
      rusage usage{};
      wait4(parec, &status, 0, &usage);
      cpu += cpu_seconds(usage);
    }
    if (recorders.size() != static_cast<std::size_t>(streams)) return;
    // Like the slots: the streams together, per second of sound each carries.
    const double seconds = std::chrono::duration<double>(kCaptureTime).count();
    g_parec[streams - 1] = {cpu / seconds * 1000.0, server.per_second(seconds)};
    state.counters["cpu_ms_per_s"] = g_parec[streams - 1].own;
    state.counters["server_ms_per_s"] = g_parec[streams - 1].server;
  }
}
BENCHMARK(BM_Parec)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int n = 1; n <= 2; ++n) {
    const Side& ours = g_ours[n - 1];
    const Side& parec = g_parec[n - 1];
    if (parec.own <= 0) continue;
    std::printf(
        "%d stream%s, CPU ms per second of sound: slots %.2f (sound server meanwhile %.2f), "
        "parec %.2f (sound server meanwhile %.2f); ratio to parec %.2f, with the sound server %.2f\n",
        n, n == 1 ? "" : "s", ours.own, ours.server, parec.own, parec.server, ours.own / parec.own,
        (ours.own + ours.server) / (parec.own + parec.server));
  }
  return 0;
}
