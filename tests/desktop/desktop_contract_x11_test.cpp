/*
 * Runs the desktop contract against the X11 backend. Each window is a TestWindow kept in a map
 * under its X id, and erasing it from the map destroys it, so a window lives until destroy_window
 * is called or the environment ends.
 */
#include <map>

#include "desktop/desktop_contract.h"
#include "platform/desktop/x11/desktop_x11.h"
// Xlib last: its macros clash with names in the headers above.
#include "desktop/x11_test_window.h"

namespace ql::platform::contract {
namespace {

class X11Environment final : public Environment {
 public:
  Desktop& desktop() override { return *desktop_; }
  WindowHandle make_window(std::uint32_t w, std::uint32_t h) override {
    auto window = std::make_unique<ql::testing::TestWindow>("contract", 100, 100, w, h, 0x3366CC);
    const WindowHandle handle = window->id();
    windows_[handle] = std::move(window);
    return handle;
  }
  void destroy_window(WindowHandle window) override { windows_.erase(window); }

 private:
  // Members are destroyed in reverse order, so the windows go before the desktop.
  std::unique_ptr<Desktop> desktop_ = x11::make_x11_desktop();
  std::map<WindowHandle, std::unique_ptr<ql::testing::TestWindow>> windows_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(X11, DesktopContract, X11Environment);

}  // namespace
}  // namespace ql::platform::contract
