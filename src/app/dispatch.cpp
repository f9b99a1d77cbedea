#include "app/dispatch.h"

namespace ql::app {

bool dispatch_command(platform::PageCall call) { return false; }

}  // namespace ql::app
