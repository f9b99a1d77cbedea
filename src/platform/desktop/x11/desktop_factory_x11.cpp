// The desktop backend of this build: X11.
#include "platform/desktop/desktop.h"
#include "platform/desktop/x11/desktop_x11.h"

namespace ql::platform {

std::unique_ptr<Desktop> make_desktop() { return x11::make_x11_desktop(); }

}  // namespace ql::platform
