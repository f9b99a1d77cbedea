// Download-and-verify throughput of the updater against `curl -s URL | openssl dgst -sha256`.
//
//   bench_update_download [--mib=N] [--reps=R]
//
// Serves an N MiB installer (default 1024) from a local HTTP server on 127.0.0.1, then times a
// dry update run (description, streamed download into the private folder, SHA-256) and the
// curl/openssl pipeline on the same URL, taking turns R times (default 5), so that both sides
// see the same state of the machine and the page cache. Prints each run, the median throughput
// of each side, their ratio, and how much the process's peak resident memory grew during the
// updater's runs.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/local_server.h"
#include "update/sha256.h"
#include "update/update_run.h"

namespace {

using namespace ql::update;
using Clock = std::chrono::steady_clock;

struct BenchState {
  testing::LocalServer* server = nullptr;
  ql::testing::TempDir* cache = nullptr;
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
  long peak_growth_kib = 0;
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

// One dry update run: its seconds, or nothing when it did not end in a dry run.
std::optional<double> run_updater() {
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
  if (last_event.find("\"dryrun\"") == std::string::npos) {
    std::fprintf(stderr, "update run did not end in a dry run: %s\n", last_event.c_str());
    return std::nullopt;
  }
  return seconds;
}

// One run of the pipeline: its seconds, or nothing when its digest differs.
std::optional<double> run_pipeline() {
  const std::string command = "curl -s '" + g.url + "' | openssl dgst -sha256";
  const auto start = Clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buf[256];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) output += buf;
  if (pipe) ::pclose(pipe);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (output.find(g.sha256) == std::string::npos) {
    std::fprintf(stderr, "pipeline digest differs: %s\n", output.c_str());
    return std::nullopt;
  }
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int reps = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--mib=", 6) == 0) {
      mib = std::stoull(argv[i] + 6);
    } else if (std::strncmp(argv[i], "--reps=", 7) == 0) {
      reps = std::max(1, std::stoi(argv[i] + 7));
    } else {
      std::fprintf(stderr, "usage: bench_update_download [--mib=N] [--reps=R]\n");
      return 2;
    }
  }

  ql::testing::TempDir cache;
  testing::LocalServer server(false);
  ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  ::setenv("QLCHATS_UPDATE_DRYRUN", "", 1);
  std::filesystem::create_directories(server.root() / "bench" / "dl");
  g.sha256 = write_installer(server.root() / "bench" / "setup.bin", mib);
  g.bytes = mib << 20;
  g.url = server.http_base() + "/bench/setup.bin";
  std::ofstream(server.root() / "bench" / "dl" / "version.json")
      << R"({"version":"9.0.0","exe":{"url":"/setup.bin","sha256":")" << g.sha256 << R"(","size":)"
      << g.bytes << "}}";
  g.server = &server;
  g.cache = &cache;

  const double mib_f = static_cast<double>(mib);
  std::vector<double> updater, pipeline;
  for (int rep = 1; rep <= reps; ++rep) {
    const auto ours = run_updater();
    const auto theirs = run_pipeline();
    if (!ours || !theirs) return 1;
    updater.push_back(mib_f / *ours);
    pipeline.push_back(mib_f / *theirs);
    std::printf("run %d: updater %.1f MiB/s, curl | openssl %.1f MiB/s\n", rep, updater.back(),
                pipeline.back());
  }

  const double ours = median(updater);
  const double theirs = median(pipeline);
  std::printf("\ninstaller size:                        %llu MiB\n",
              static_cast<unsigned long long>(mib));
  std::printf("updater download+verify (median of %d): %.1f MiB/s\n", reps, ours);
  std::printf("curl -s | openssl dgst (median of %d):  %.1f MiB/s\n", reps, theirs);
  std::printf("ratio updater/pipeline:                %.3f (target >= 0.9)\n", ours / theirs);
  std::printf("peak RSS growth during a run:          %ld KiB\n", g.peak_growth_kib);
  return 0;
}
