// The desktop backend of this build (chosen in CMake by the backend library linked in).
#pragma once

#include <memory>

#include "platform/desktop/desktop.h"

namespace ql::platform {

// The program's own process id is read by the backend (its windows are left out of listings).
std::unique_ptr<Desktop> make_desktop();

}  // namespace ql::platform
