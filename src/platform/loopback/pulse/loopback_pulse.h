// Loopback capture over a PulseAudio server, or PipeWire's PulseAudio server.
// Needs libpulse (Debian: libpulse-dev).
//
// One activation = one connection with its own threaded main loop. The connection is made
// asynchronously; its first final state (ready or failed) calls the activation's completion from
// the main loop's thread. Once started, the client follows the server's clients and sink inputs
// and judges each sink input's owner once (stream_owner_pulse.h): the ones that belong to the
// target tree (include mode), or do not (exclude mode), are recorded through their own monitor
// streams; streams the server's modules made are never recorded. Starting a capture of a program
// fails when one of the streams already playing cannot be told apart from another program's. The
// monitor streams are mixed on a timeline that keeps time by the streams' own clock and runs on
// in silence while nobody plays (stream_mixer_pulse.h), into 48 kHz float stereo packets; the
// capture client keeps time itself. Sink inputs that appear, move or vanish during the session are
// followed. When the connection fails, the packets already mixed are still handed out and the
// next call then fails with the server's error text.
#pragma once

#include <memory>
#include <string>

#include "platform/loopback/loopback.h"

namespace ql::platform::pulse {

struct PulseLoopbackOptions {
  // The server to connect to; empty = the client library's default (PULSE_SERVER and so on).
  std::string server;
};

std::unique_ptr<Loopback> make_pulse_loopback(PulseLoopbackOptions options = {});

}  // namespace ql::platform::pulse
