// Whose sound a stream is, against a process table laid out in a folder the way /proc shows it:
// our program, a sandbox-free player, and three PID-namespace sandboxes whose players all call
// themselves 2.
#include "platform/loopback/pulse/stream_owner_pulse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loopback/pulse_test_support.h"

namespace ql::platform::pulse {
namespace {

// ns lists the numbers a process has inside nested PID namespaces, after its outer pid. A
// sandboxed player with ns {2} therefore calls itself 2 from inside its sandbox.
struct FakeProcess {
  std::uint32_t pid;
  std::uint32_t parent;
  std::string program;            // executable base name; empty for a kernel thread
  std::vector<std::uint32_t> ns;  // NSpid after the outer number: numbers in inner namespaces
};

// Each FakeProcess becomes a folder named by its pid under dir_, holding stat, status, comm and,
// for programs, an exe link. ProcessTable can then read this folder in place of the live process
// table.
class FakeProcessTable {
 public:
  explicit FakeProcessTable(const std::vector<FakeProcess>& processes) {
    for (const auto& p : processes) {
      const auto folder = dir_.path() / std::to_string(p.pid);
      std::filesystem::create_directories(folder);
      const bool kernel = p.program.empty();
      // The stat line holds pid, name in parentheses, state and parent. Kernel entries get the
      // name kthreadd and a different flags field from ordinary programs.
      std::ofstream(folder / "stat")
          << p.pid << " (" << (kernel ? "kthreadd" : p.program) << ") S " << p.parent
          << " 0 0 0 -1 " << (kernel ? 0x00208040 : 0x00400100) << " 0 0\n";
      std::ofstream status(folder / "status");
      // NSpid starts with the outer pid, then the inner numbers: pid 201 with ns {2} writes
      // "NSpid:\t201\t2".
      status << "Name:\t" << p.program << "\nNSpid:\t" << p.pid;
      for (auto inner : p.ns) status << "\t" << inner;
      status << "\n";
      // Only programs get an exe link. A symlink may point at a path that does not exist, so the
      // target under /usr/bin need not be installed.
      if (!kernel) std::filesystem::create_symlink("/usr/bin/" + p.program, folder / "exe");
      std::ofstream(folder / "comm") << (kernel ? "kthreadd" : p.program) << "\n";
    }
  }
  // Each call builds a new ProcessTable over the same folder.
  ProcessTable table() const { return ProcessTable(dir_.path()); }

 private:
  ql::testing::TempDir dir_;
};

// Sandboxes A, B and C each hold a bwrap at inner number 1 and a player at inner number 2. A
// stated pid of 2 alone therefore matches 201, 301 and 401. Only the program name (pacat or
// ffmpeg) or a pid the server knows itself can tell them apart.
const std::vector<FakeProcess> kProcesses = {
    {1, 0, "systemd", {}},          {2, 0, "", {}},           // kthreadd
    {100, 1, "quillory-chats", {}}, {101, 100, "pacat", {}},  // our own player
    {200, 1, "bwrap", {1}},                                   // sandbox A
    {201, 200, "pacat", {2}},       {300, 1, "bwrap", {1}},   // sandbox B
    {301, 300, "pacat", {2}},       {400, 1, "bwrap", {1}},   // sandbox C
    {401, 400, "ffmpeg", {2}},      {500, 1, "xterm", {}},
    {501, 500, "pw-cat", {}},       {600, 1, "pipewire", {}},  // PipeWire's PulseAudio server
};

// The second field is left empty, as a client states only its own pid and binary. The cases that
// fill it (301, 600) are the ones where the server knows the process itself.
StreamFacts stated(std::uint32_t pid, std::string binary) {
  return StreamFacts{true, std::nullopt, pid, std::move(binary)};
}

// program(pid) records the window's program and its descendants. kSystem records everything except
// our program at 100 and its tree, which is why pacat 101 is left out for the system.
LoopbackTarget program(std::uint32_t pid) { return {pid, LoopbackMode::kIncludeTargetTree}; }
const LoopbackTarget kSystem{100, LoopbackMode::kExcludeTargetTree};

TEST(StreamOwner, JudgesEveryKindOfStream) {
  const FakeProcessTable fake(kProcesses);
  const ProcessTable processes = fake.table();
  using V = StreamVerdict;
  struct Case {
    const char* what;
    StreamFacts facts;
    LoopbackTarget target;
    // proxy is the pid of a server process whose connections carry other clients. In the last two
    // cases the server sees 600. Only with proxy 600 is the stated 501 used, and as a child of
    // xterm 500 it gives kRecord instead of kLeaveOut.
    std::optional<std::uint32_t> proxy;
    StreamVerdict verdict;
  };
  const Case cases[] = {
      {"a virtual sink's output, for a program", {}, program(500), {}, V::kLeaveOut},
      {"a virtual sink's output, for the system", {}, kSystem, {}, V::kLeaveOut},
      {"a child of the window's program", stated(501, "pw-cat"), program(500), {}, V::kRecord},
      {"another program, for the system", stated(501, "pw-cat"), kSystem, {}, V::kRecord},
      {"our own player, for the system", stated(101, "pacat"), kSystem, {}, V::kLeaveOut},
      {"two sandboxes state 2", stated(2, "pacat"), program(200), {}, V::kCannotTell},
      {"neither sandbox is ours", stated(2, "pacat"), kSystem, {}, V::kRecord},
      {"the program tells them apart", stated(2, "ffmpeg"), program(400), {}, V::kRecord},
      {"another sandbox's program", stated(2, "ffmpeg"), program(200), {}, V::kLeaveOut},
      {"no program stated", stated(2, ""), program(400), {}, V::kCannotTell},
      {"no sandboxed pacat is 1", stated(1, "pacat"), program(200), {}, V::kLeaveOut},
      {"a process that is gone, for the system", stated(999, "pacat"), kSystem, {}, V::kRecord},
      {"a process that is gone, for a program",
       stated(999, "pacat"),
       program(500),
       {},
       V::kLeaveOut},
      {"the server knows the sandboxed process",
       {true, 301, 2, "pacat"},
       program(300),
       {},
       V::kRecord},
      {"the server knows it is another sandbox",
       {true, 301, 2, "pacat"},
       program(200),
       {},
       V::kLeaveOut},
      {"the connection is the PulseAudio server's",
       {true, 600, 501, "pw-cat"},
       program(500),
       600,
       V::kRecord},
      {"without knowing the PulseAudio server",
       {true, 600, 501, "pw-cat"},
       program(500),
       {},
       V::kLeaveOut},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_stream(c.facts, c.target, c.proxy, processes), c.verdict) << c.what;
  }
}

// Processes whose inner number is 2 and whose program is pacat come back as 201 and 301, in
// ascending pid order. An empty program name matches any program, so ffmpeg 401 joins. Number 1
// catches systemd, whose only NSpid number is 1, and every bwrap. A program that does not match
// gives an empty list.
TEST(StreamOwner, SandboxedProcessesAreFoundByTheirInnerNumber) {
  const FakeProcessTable fake(kProcesses);
  const ProcessTable processes = fake.table();
  using Pids = std::vector<std::uint32_t>;
  EXPECT_EQ(processes.processes_calling_themselves(2, "pacat"), (Pids{201, 301}));
  EXPECT_EQ(processes.processes_calling_themselves(2, ""), (Pids{201, 301, 401}));
  EXPECT_EQ(processes.processes_calling_themselves(1, ""), (Pids{1, 200, 300, 400}));
  EXPECT_EQ(processes.processes_calling_themselves(501, "pw-cat"), (Pids{501}));
  EXPECT_EQ(processes.processes_calling_themselves(501, "pacat"), Pids{});
  // 301 is not under 200 although it shares the inner number 2 with 201, which is.
  EXPECT_TRUE(processes.is_in_tree(201, 200));
  EXPECT_FALSE(processes.is_in_tree(301, 200));
}

}  // namespace
}  // namespace ql::platform::pulse
