// The loopback backend of this build: PulseAudio (or PipeWire's PulseAudio server).
#include "platform/loopback/loopback.h"
#include "platform/loopback/pulse/loopback_pulse.h"

namespace ql::platform {

std::unique_ptr<Loopback> make_loopback() { return pulse::make_pulse_loopback(); }

}  // namespace ql::platform
