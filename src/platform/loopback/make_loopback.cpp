// The real loopback backend of this build.
#include "platform/loopback/loopback.h"
#include "platform/loopback/pulse/loopback_pulse.h"

namespace ql::platform {

std::unique_ptr<Loopback> make_loopback() { return make_pulse_loopback(); }

}  // namespace ql::platform
