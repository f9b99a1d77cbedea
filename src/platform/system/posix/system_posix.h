// POSIX backend of `System`: posix_spawn for process start and a folder under the user's XDG
// cache directory ($XDG_CACHE_HOME, else ~/.cache) for private files. Needs only the C library.
#pragma once

#include <memory>

#include "platform/system/system.h"

namespace ql::platform {

std::unique_ptr<System> make_posix_system();

}  // namespace ql::platform
