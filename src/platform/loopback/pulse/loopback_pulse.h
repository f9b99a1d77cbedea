// Loopback capture over a PulseAudio server (PipeWire's PulseAudio server works too).
// Needs libpulse (Debian: libpulse-dev).
//
// One activation = one connection with its own threaded main loop. The connection is made
// asynchronously; its first final state (ready or failed) calls the activation's completion from
// the main loop's thread. Once started, the client follows the server's sink inputs: each one
// whose process (`application.process.id`) belongs to the target tree (include mode), or does
// not belong to it (exclude mode), is recorded through its own monitor stream, and the streams
// are mixed into 48 kHz float stereo packets. Sink inputs that appear, move or vanish during the
// session are followed. When the connection fails, the packets already mixed are still handed
// out and the next call then fails with the server's error text.
#pragma once

#include <memory>
#include <string>

#include "platform/loopback/loopback.h"

namespace ql::platform {

struct PulseLoopbackOptions {
  // The server to connect to; empty = the client library's default (PULSE_SERVER and so on).
  std::string server;
};

std::unique_ptr<Loopback> make_pulse_loopback(PulseLoopbackOptions options = {});

}  // namespace ql::platform
