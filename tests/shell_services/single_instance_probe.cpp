// A tiny program for the single-instance and autostart tests, started as separate processes.
//
//   probe claim <handovers> <wait_ms> [args...]
//     Claims "com.quillory.chats". Prints "primary" and then, once it has received
//     <handovers> hand-overs or <wait_ms> passed, "received N"; or prints "handed-over".
//   probe claim-starved <handovers> <wait_ms> [args...]
//     The same, but as primary it first uses up every free descriptor and prints "starved";
//     SIGUSR1 gives them back.
//   probe autostart-enable
//     Writes the autostart entry for this executable with "--hidden"; prints its path.
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/shell/gio/autostart_xdg.h"
#include "platform/shell/gio/single_instance_unix.h"
#include "shell_services/glib_test_util.h"

using namespace ql::platform::gio;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "autostart-enable") {
    XdgAutostart autostart({"com.quillory.chats", "Quillory Чаты", {"--hidden"}});
    auto done = autostart.enable();
    if (!done) {
      std::printf("error: %s\n", done.error().c_str());
      return 101;
    }
    std::printf("%s\n", autostart.entry_path()->c_str());
    return 0;
  }
  if ((mode != "claim" && mode != "claim-starved") || argc < 4) return 2;
  const int expected = std::atoi(argv[2]);
  const int wait_ms = std::atoi(argv[3]);
  int received = 0;
  char cwd[4096] = {};
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
  auto claimed =
      SingleInstance::claim({"com.quillory.chats", std::vector<std::string>(argv, argv + argc), cwd,
                             [&](std::vector<std::string>, std::string) { ++received; }});
  if (!claimed) {
    std::printf("error: %s\n", claimed.error().c_str());
    return 101;
  }
  if (claimed->role == InstanceRole::kHandedOver) {
    std::printf("handed-over\n");
    return 0;
  }
  std::printf("primary\n");
  std::fflush(stdout);
  std::vector<int> fillers;
  if (mode == "claim-starved") {
    g_unix_signal_add(
        SIGUSR1,
        [](gpointer data) -> gboolean {
          auto* fds = static_cast<std::vector<int>*>(data);
          for (int fd : *fds) close(fd);
          fds->clear();
          return G_SOURCE_REMOVE;
        },
        &fillers);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    std::printf("starved\n");
    std::fflush(stdout);
  }
  ql::testing::pump_until([&] { return received >= expected; }, std::chrono::milliseconds(wait_ms));
  std::printf("received %d\n", received);
  return 0;
}
