// Whose sound a playback stream of the sound server carries, measured against a capture target.
//
// A stream's owner is found in this order:
// - A stream without a client was made by the server or one of its modules: a virtual sink's or a
//   loopback's output forwards sound that is already heard where it was played (or sound no
//   program plays, such as a microphone loopback). It is nobody's sound and is never recorded.
// - The process id the server read from the client's socket ("pipewire.sec.pid"), unless that
//   socket is the PulseAudio server's own: PipeWire's PulseAudio server connects on behalf of its
//   clients, and its process id is then the one on our own connection (`proxy_pid`).
// - Otherwise the process id the stream or its client states ("application.process.id"). A
//   program in a PID-namespace sandbox states its number inside the sandbox, so every process
//   that calls itself by that number and runs the stated program ("application.process.binary")
//   may own the stream.
//
// Thread-safety: stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/loopback/loopback.h"
#include "platform/loopback/pulse/process_tree_pulse.h"

namespace ql::platform::pulse {

// What the server tells about one playback stream, merged from the stream and its client (the
// stream's own properties first).
struct StreamFacts {
  bool has_client = false;
  std::optional<std::uint32_t> connection_pid;  // "pipewire.sec.pid"
  std::optional<std::uint32_t> stated_pid;      // "application.process.id"
  std::string binary;                           // "application.process.binary"
};

enum class StreamVerdict {
  kRecord,
  kLeaveOut,
  // Its owner may or may not belong to the target's process tree: never recorded, and a capture
  // of a program refuses to start over it.
  kCannotTell,
};

StreamVerdict judge_stream(const StreamFacts& facts, const LoopbackTarget& target,
                           std::optional<std::uint32_t> proxy_pid, const ProcessTable& processes);

}  // namespace ql::platform::pulse
