// Download-and-verify throughput of the updater against `curl -s URL | openssl dgst -sha256`.
//
//   bench_update_download [--mib=N] [benchmark flags]
//
// Serves an N MiB installer (default 1024) from a local HTTP server on 127.0.0.1, then times a
// dry update run (description, streamed download into the private folder, SHA-256) and the
// curl/openssl pipeline on the same URL, three times each. Prints the best throughput of each,
// their ratio, and how much the process's peak resident memory grew during the updater's runs.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "update/local_server.h"
#include "update/sha256.h"
#include "update/update_run.h"

namespace {

using namespace ql::update;
using Clock = std::chrono::steady_clock;

struct BenchState {
  testing::LocalServer* server = nullptr;
  testing::TempDir* cache = nullptr;
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
  double best_updater_s = 1e30;
  double best_pipeline_s = 1e30;
  long peak_growth_kib = 0;
  bool failed = false;
};
BenchState g;

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes `mib` MiB of varied bytes and returns their SHA-256.
std::string write_installer(const std::filesystem::path& path, std::uint64_t mib) {
  std::string block = testing::pseudo_random_bytes(1 << 20, 7);
  std::ofstream out(path, std::ios::binary);
  Sha256 digest;
  for (std::uint64_t i = 0; i < mib; ++i) {
    std::memcpy(block.data(), &i, sizeof i);  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    digest.update({reinterpret_cast<const unsigned char*>(block.data()), block.size()});
  }
  return digest.finish_hex();
}

void BM_UpdaterDownloadAndVerify(benchmark::State& state) {
  for (auto _ : state) {
    std::filesystem::remove_all(g.cache->path() / "quillory-chats");
    std::atomic<std::uint8_t> running{0};
    std::mutex lock;
    std::string last_event;
    UpdateContext context;
    context.send_update_status = [&](const ql::common::Json& event) {
      std::lock_guard guard(lock);
      last_event = ql::common::to_json_text(event);
    };
    context.app_exit = [](int) {};
    context.base_url = g.server->http_base() + "/bench";
    context.current_version = "1.0.18";
    context.running = &running;
    context.system = ql::platform::make_system();
    reset_peak_rss();
    const long rss_before = current_rss_kib();
    const auto start = Clock::now();
    update_thread(context);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    g.peak_growth_kib = std::max(g.peak_growth_kib, peak_rss_kib() - rss_before);
    state.SetIterationTime(seconds);
    if (last_event.find("\"dryrun\"") == std::string::npos) {
      g.failed = true;
      state.SkipWithError(("update run did not end in a dry run: " + last_event).c_str());
      return;
    }
    g.best_updater_s = std::min(g.best_updater_s, seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(g.bytes * state.iterations()));
}

void BM_CurlPipeOpensslDgst(benchmark::State& state) {
  for (auto _ : state) {
    const std::string command = "curl -s '" + g.url + "' | openssl dgst -sha256";
    const auto start = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buf[256];
    while (pipe && std::fgets(buf, sizeof buf, pipe)) output += buf;
    if (pipe) ::pclose(pipe);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (output.find(g.sha256) == std::string::npos) {
      g.failed = true;
      state.SkipWithError(("pipeline digest differs: " + output).c_str());
      return;
    }
    g.best_pipeline_s = std::min(g.best_pipeline_s, seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(g.bytes * state.iterations()));
}

BENCHMARK(BM_UpdaterDownloadAndVerify)->Iterations(1)->Repetitions(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlPipeOpensslDgst)->Iterations(1)->Repetitions(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mib=", 6) == 0) {
      mib = std::stoull(argv[i] + 6);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      --i;
    }
  }
  benchmark::Initialize(&argc, argv);

  testing::TempDir cache;
  testing::LocalServer server(false);
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  ::setenv("QLCHATS_UPDATE_DRYRUN", "", 1);
  std::filesystem::create_directories(server.root() / "bench" / "dl");
  g.sha256 = write_installer(server.root() / "bench" / "setup.bin", mib);
  g.bytes = mib << 20;
  g.url = server.http_base() + "/bench/setup.bin";
  std::ofstream(server.root() / "bench" / "dl" / "version.json")
      << R"({"version":"9.0.0","exe":{"url":"/setup.bin","sha256":")" << g.sha256
      << R"(","size":)" << g.bytes << "}}";
  g.server = &server;
  g.cache = &cache;

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double mib_f = static_cast<double>(mib);
  const double updater = mib_f / g.best_updater_s;
  const double pipeline = mib_f / g.best_pipeline_s;
  std::printf("\ninstaller size:                      %llu MiB\n",
              static_cast<unsigned long long>(mib));
  std::printf("updater download+verify (best of 3): %.1f MiB/s\n", updater);
  std::printf("curl -s | openssl dgst (best of 3):  %.1f MiB/s\n", pipeline);
  std::printf("ratio updater/pipeline:              %.3f (target >= 0.9)\n", updater / pipeline);
  std::printf("peak RSS growth during a run:        %ld KiB\n", g.peak_growth_kib);
  return g.failed ? 1 : 0;
}
