#include "platform/desktop/desktop_factory.h"
#include "platform/desktop/x11/desktop_x11.h"

namespace ql::platform {

std::unique_ptr<Desktop> make_desktop() { return make_x11_desktop(); }

}  // namespace ql::platform
