// The system backend of this build: POSIX.
#include "platform/system/system.h"
#include "platform/system/posix/system_posix.h"

namespace ql::platform {

std::unique_ptr<System> make_system() { return posix::make_posix_system(); }

}  // namespace ql::platform
