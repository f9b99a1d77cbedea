// POSIX backend of `System`: the private folder under the user's XDG cache folder
// (private_folder_posix.h), and program start by fork and fexecve on the open file, so that the
// program started is the file that was checked. Needs only the C library (Linux: close_range).
#pragma once

#include <memory>

#include "platform/system/system.h"

namespace ql::platform::posix {

std::unique_ptr<System> make_posix_system();

}  // namespace ql::platform::posix
