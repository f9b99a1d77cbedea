/*
 * Runs the desktop contract against the fake backend on one 1920x1080 monitor. FakeEnvironment
 * keeps its own list of FakeWindow records and passes the whole list to FakeDesktop whenever a
 * window is added. destroy_window removes the window from both.
 */
#include "desktop/desktop_contract.h"
#include "platform/desktop/fake/fake_desktop.h"

namespace ql::platform::contract {
namespace {

class FakeEnvironment final : public Environment {
 public:
  FakeEnvironment() { desktop_.set_monitors({{"", 1920, 1080, {0, 0, 1920, 1080}, 1}}); }
  Desktop& desktop() override { return desktop_; }
  WindowHandle make_window(std::uint32_t w, std::uint32_t h) override {
    fake::FakeWindow window;
    // Handles count up from 0x400000, so the first is 0x400001 and none is zero.
    window.handle = ++last_;
    window.facts.exists = window.facts.is_visible = window.facts.has_client_rect = true;
    window.facts.title = "window";
    window.facts.rect =
        Rect{10, 10, static_cast<std::int32_t>(10 + w), static_cast<std::int32_t>(10 + h)};
    // Every byte is 0xFF, so the fourth byte of each pixel passes the opaque check.
    window.picture = Picture{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0xFF), w, h};
    windows_.push_back(window);
    // The whole vector is passed each time, so earlier windows stay in the fake's list.
    desktop_.set_windows(windows_);
    return window.handle;
  }
  void destroy_window(WindowHandle window) override {
    std::erase_if(windows_, [&](const fake::FakeWindow& w) { return w.handle == window; });
    desktop_.remove_window(window);
  }

 private:
  fake::FakeDesktop desktop_;
  std::vector<fake::FakeWindow> windows_;
  WindowHandle last_ = 0x400000;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, DesktopContract, FakeEnvironment);

}  // namespace
}  // namespace ql::platform::contract
