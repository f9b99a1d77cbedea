// CPU per published frame of a whole capture session (grab, scale, encode, publish) on the X
// server named by $DISPLAY, next to ffmpeg doing the same JPEG work on the same display and
// content (x11grab, bilinear scale, MJPEG at 4:2:0 with a fixed quantiser that gives a similar
// size and the standard Huffman tables, one thread, its start-up subtracted); the two take turns
// over several repetitions and the medians are compared. Also the resize's fidelity against an
// exact area average, a screen thumbnail's CPU, and what a still window costs while the pointer
// moves elsewhere.
//
// Usage (through session_cpu.sh, which starts a private Xvfb): capture_session_bench [seconds]
// [repetitions | still]; with "still" only the still-window case runs.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "capture/frame_wait.h"
#include "capture/jpeg_encoder.h"
#include "capture/session.h"
#include "capture/thumbnail.h"
#include "platform/desktop/x11/desktop_x11.h"
#include "screen_drawer.h"
// Xlib last: its macros clash with names in the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
constexpr int kW = 1920, kH = 1080;

// CPU time of the calling thread so far, in seconds.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
         r.ru_stime.tv_usec / 1e6;
}

double psnr(const std::vector<double>& reference, const std::vector<std::uint8_t>& bgra) {
  double squared = 0;
  std::size_t n = 0;
  for (std::size_t p = 0; p < reference.size() / 3; ++p) {
    for (int c = 0; c < 3; ++c) {
      const double diff = reference[p * 3 + c] - bgra[p * 4 + c];
      squared += diff * diff;
      ++n;
    }
  }
  const double mse = squared / n;
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

void print_resize_fidelity(ql::platform::Desktop& desktop) {
  // Wait until the drawer's text is on screen.
  std::optional<ql::platform::Picture> picture;
  for (int attempt = 0; attempt < 100; ++attempt) {
    picture = desktop.grab({ql::platform::GrabKind::kScreenArea, 0, {0, 0, kW, kH}});
    if (picture && std::count(picture->bytes.begin(), picture->bytes.end(), 0) > 100000) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!picture) {
    std::printf("resize fidelity: no screenshot\n");
    return;
  }
  constexpr int tw = 384, th = 216, f = 5;
  std::vector<double> area(tw * th * 3);
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int dy = 0; dy < f; ++dy) {
          for (int dx = 0; dx < f; ++dx) {
            sum += picture->bytes[((y * f + dy) * kW + x * f + dx) * 4 + c];
          }
        }
        area[(y * tw + x) * 3 + c] = sum / (f * f);
      }
    }
  }
  ql::capture::Resizer resizer;
  auto ours = ql::capture::resize_pixels(resizer, picture->bytes, kW, kH, {tw, th},
                                         ql::capture::ChannelOrder::kBgra,
                                         ql::capture::FourthByte::kUndefined);
  // A plain bilinear that blends the 2 x 2 source pixels around each sample position.
  std::vector<std::uint8_t> plain(tw * th * 4);
  for (int y = 0; y < th; ++y) {
    const double sy = y * double(kH - 1) / (th - 1);
    const int y0 = static_cast<int>(sy), y1 = std::min(y0 + 1, kH - 1);
    const double fy = sy - y0;
    for (int x = 0; x < tw; ++x) {
      const double sx = x * double(kW - 1) / (tw - 1);
      const int x0 = static_cast<int>(sx), x1 = std::min(x0 + 1, kW - 1);
      const double fx = sx - x0;
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int px, int py) { return double(picture->bytes[(py * kW + px) * 4 + c]); };
        const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                         (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
        plain[(y * tw + x) * 4 + c] = static_cast<std::uint8_t>(std::lround(v));
      }
    }
  }
  // The session path works on YCbCr: compare its luma plane too.
  auto luma_of = [](double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; };
  auto luma_psnr = [&](auto luma_at) {
    double squared = 0;
    for (int i = 0; i < tw * th; ++i) {
      const double d = luma_of(area[i * 3 + 2], area[i * 3 + 1], area[i * 3]) - luma_at(i);
      squared += d * d;
    }
    return 10 * std::log10(255.0 * 255.0 / (squared / (tw * th)));
  };
  auto fast = ql::capture::shrink_luma(resizer, picture->bytes, kW, kH, {tw, th},
                                       ql::capture::ChannelOrder::kBgra);
  std::printf("resize PSNR vs exact area average, 1920x1080 -> 384x216 text screen:\n");
  std::printf("  ours, pixel resize (RGB):      %.2f dB\n", ours ? psnr(area, *ours) : 0.0);
  std::printf("  plain 2x2-sample bilinear (RGB): %.2f dB\n", psnr(area, plain));
  std::printf("  ours, session path (luma):     %.2f dB\n",
              fast ? luma_psnr([&](int i) { return double((*fast)[i]); }) : 0.0);
  std::printf("  plain 2x2-sample bilinear (luma): %.2f dB\n", luma_psnr([&](int i) {
                return luma_of(plain[i * 4 + 2], plain[i * 4 + 1], plain[i * 4]);
              }));
}

// CPU of one thumbnail of the whole changing screen (grab, fit into 384x216, JPEG, Base64), the
// mean of `count`.
void print_thumbnail_cpu(ql::platform::Desktop& desktop, int count) {
  rusage before{}, after{};
  (void)ql::capture::make_thumbnail(desktop, "m:1");  // the first one sets up
  getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < count; ++i) {
    if (!ql::capture::make_thumbnail(desktop, "m:1").is_string()) {
      std::printf("screen thumbnail: none\n");
      return;
    }
  }
  getrusage(RUSAGE_SELF, &after);
  std::printf("screen thumbnail, 1920x1080 -> 384x216: %.2f ms CPU each (mean of %d)\n",
              (cpu_seconds(after) - cpu_seconds(before)) / count * 1000.0, count);
}

// Both tools run at this fixed rate and encode the same number of frames.
constexpr int kFps = 30;

// One side's run: CPU ms per frame, frames per second, JPEG bytes per frame.
struct Run {
  double cpu_ms = -1;
  double fps = 0;
  double bytes = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Run measure_ours(ql::platform::Desktop& desktop, int frames) {
  ql::capture::CaptureState state;
  auto started = ql::capture::start_capture(state, desktop, "m:1", kFps, 1280, 720);
  if (!started) {
    std::printf("start failed: %s\n", started.error().c_str());
    std::exit(1);
  }
  double jpeg_bytes = 0;
  // Waits the way a page does, so the measuring thread sleeps between frames.
  auto wait_past = [&](std::uint64_t after) {
    auto frame = ql::capture::wait_frame(state, after);
    if (!frame) {
      std::printf("session ended: %s\n", frame.error().text().c_str());
      std::exit(1);
    }
    if (frame->jpeg) jpeg_bytes += static_cast<double>(frame->jpeg->size());
    return frame->seq;
  };
  std::uint64_t seq = 0;
  while (seq < 5) seq = wait_past(seq);
  jpeg_bytes = 0;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t s0 = seq;
  while (seq < s0 + static_cast<std::uint64_t>(frames)) seq = wait_past(seq);
  getrusage(RUSAGE_SELF, &after);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ql::capture::stop_capture(state);
  const double published = static_cast<double>(seq - s0);
  return {(cpu_seconds(after) - cpu_seconds(before)) / published * 1000.0, published / elapsed,
          jpeg_bytes / published};
}

// ffmpeg grabbing `frames` frames into `out`: its CPU seconds and wall seconds, or nothing when
// it failed.
std::optional<std::pair<double, double>> run_ffmpeg(int frames, const std::string& out) {
  const char* display = std::getenv("DISPLAY");
  std::vector<std::string> args = {"ffmpeg",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-f",
                                   "x11grab",
                                   "-framerate",
                                   std::to_string(kFps),
                                   "-video_size",
                                   "1920x1080",
                                   "-i",
                                   display ? display : ":0",
                                   "-frames:v",
                                   std::to_string(frames),
                                   "-vf",
                                   "scale=1280:720:flags=bilinear",
                                   "-c:v",
                                   "mjpeg",
                                   "-q:v",
                                   "4",
                                   "-pix_fmt",
                                   "yuvj420p",
                                   "-huffman",
                                   "default",
                                   "-threads",
                                   "1",
                                   "-filter_threads",
                                   "1",
                                   "-fps_mode",
                                   "cfr",
                                   "-f",
                                   "mjpeg",
                                   out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
    return std::nullopt;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::pair{cpu_seconds(usage),
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

// ffmpeg's CPU per frame with its start-up (a one-frame run) subtracted.
Run measure_ffmpeg(int frames) {
  const std::string out = "/tmp/ql-session-bench-" + std::to_string(getpid()) + ".mjpeg";
  const auto startup = run_ffmpeg(1, out);
  const auto whole = run_ffmpeg(frames, out);
  Run run;
  if (startup && whole && frames > 1) {
    run.cpu_ms = (whole->first - startup->first) / (frames - 1) * 1000.0;
    run.fps = frames / whole->second;
    std::error_code error;
    run.bytes = static_cast<double>(std::filesystem::file_size(out, error)) / frames;
  }
  std::filesystem::remove(out);
  return run;
}

// Moves the pointer back and forth over the left part of the screen until killed.
[[noreturn]] void run_pointer_mover() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) _exit(1);
  for (unsigned tick = 0;; ++tick) {
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 20 + (tick * 13) % 800,
                 20 + (tick * 7) % 600);
    XSync(d, False);
    std::this_thread::sleep_for(10ms);
  }
}

// A still window shared while the pointer moves elsewhere: frames published (nothing changes,
// so ideally none) and the process's CPU per second.
void measure_still_window(ql::platform::Desktop& desktop, double seconds) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = WhitePixel(d, screen);
  Window w =
      XCreateWindow(d, RootWindow(d, screen), 1200, 500, 640, 480, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(d, w);
  XSync(d, False);
  std::this_thread::sleep_for(300ms);
  ql::capture::CaptureState state;
  if (!ql::capture::start_capture(state, desktop, "w:" + std::to_string(w), kFps, 1280, 720)) {
    std::printf("still window: start failed\n");
    return;
  }
  // Settled: nothing new for one 600 ms wait.
  std::uint64_t seq = 0;
  for (;;) {
    auto frame = ql::capture::wait_frame(state, seq);
    if (!frame || frame->seq == seq) break;
    seq = frame->seq;
  }
  const pid_t mover = fork();
  if (mover == 0) run_pointer_mover();
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const double waits_before = thread_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint64_t s0 = seq;
  double elapsed = 0;
  while (elapsed < seconds) {
    auto frame = ql::capture::wait_frame(state, seq);
    if (!frame) break;
    seq = frame->seq;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  getrusage(RUSAGE_SELF, &after);
  const double waits = (thread_cpu_seconds() - waits_before) / elapsed;
  kill(mover, SIGTERM);
  waitpid(mover, nullptr, 0);
  ql::capture::stop_capture(state);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  const double cpu = (cpu_seconds(after) - cpu_seconds(before)) / elapsed;
  std::printf("still 640x480 window, pointer moving elsewhere for %.1f s:\n", elapsed);
  std::printf("  frames published: %llu (%.1f per second; target 0)\n",
              static_cast<unsigned long long>(seq - s0), (seq - s0) / elapsed);
  std::printf(
      "  CPU: %.2f %% of a core (target under 1 %%): capture %.2f %%, the page's frame"
      " waits %.2f %%\n",
      cpu * 100, (cpu - waits) * 100, waits * 100);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (argc > 2 && std::string(argv[2]) == "still") {
    auto desktop = ql::platform::x11::make_x11_desktop();
    measure_still_window(*desktop, seconds);
    return 0;
  }
  const pid_t drawer = fork();
  if (drawer == 0) ql::bench::run_screen_drawer(kW, kH);
  std::this_thread::sleep_for(1s);
  {
    auto desktop = ql::platform::x11::make_x11_desktop();
    print_resize_fidelity(*desktop);
    print_thumbnail_cpu(*desktop, 30);
    const int frames = std::max(2, static_cast<int>(seconds * kFps));
    std::vector<double> ours_ms, ours_fps, ours_bytes, ffmpeg_ms, ffmpeg_bytes;
    for (int rep = 1; rep <= reps; ++rep) {
      const Run ours = measure_ours(*desktop, frames);
      const Run ffmpeg = measure_ffmpeg(frames);
      std::printf(
          "run %d: ours %.2f ms/frame (%.1f frames/s, %.0f KiB), ffmpeg %.2f ms/frame (%.0f KiB)\n",
          rep, ours.cpu_ms, ours.fps, ours.bytes / 1024, ffmpeg.cpu_ms, ffmpeg.bytes / 1024);
      ours_ms.push_back(ours.cpu_ms);
      ours_fps.push_back(ours.fps);
      ours_bytes.push_back(ours.bytes);
      ffmpeg_ms.push_back(ffmpeg.cpu_ms);
      ffmpeg_bytes.push_back(ffmpeg.bytes);
    }
    const double ours = median(ours_ms), ffmpeg = median(ffmpeg_ms);
    std::printf(
        "session CPU per frame, 1920x1080 -> 1280x720 q75 (grab+scale+encode+publish), medians of %d:\n",
        reps);
    std::printf("  ours:   %.2f ms/frame (%d frames at %.1f frames/s, %.0f KiB per JPEG)\n", ours,
                frames, median(ours_fps), median(ours_bytes) / 1024);
    std::printf(
        "  ffmpeg: %.2f ms/frame (%d frames; x11grab, bilinear scale, mjpeg -q:v 4 4:2:0, standard Huffman "
        "tables, one thread, start-up subtracted; %.0f KiB per JPEG)\n",
        ffmpeg, frames, median(ffmpeg_bytes) / 1024);
    std::printf("  ratio ours/ffmpeg: %.2f (target 0.40 or less)\n",
                ffmpeg > 0 ? ours / ffmpeg : 0.0);
  }
  kill(drawer, SIGTERM);
  waitpid(drawer, nullptr, 0);
  {
    auto desktop = ql::platform::x11::make_x11_desktop();
    measure_still_window(*desktop, seconds);
  }
  return 0;
}
