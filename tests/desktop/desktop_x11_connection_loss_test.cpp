// Losing one of the capture layer's own X connections while the GTK shell's display is open,
// as in the program: the session on that connection ends ("ended" for the page), and the
// process, its toolkit, its other sessions and its listing all go on.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "capture/frame_wait.h"
#include "capture/session.h"
#include "capture/sources.h"
#include "platform/desktop/x11/desktop_x11.h"
#include "platform/shell/gtk/shell_gtk.h"
// Xlib last: its macros clash with names in the headers above.
#include "desktop/capture_test_util.h"
#include <X11/extensions/XRes.h>
#include <glib.h>

namespace ql::platform::x11 {
namespace {

using ql::testing::eventually;
using ql::testing::TestWindow;

// The resource bases of the clients connected to the server now.
std::set<XID> client_bases(Display* d) {
  std::set<XID> out;
  int count = 0;
  XResClient* clients = nullptr;
  if (XResQueryClients(d, &count, &clients)) {
    for (int i = 0; i < count; ++i) out.insert(clients[i].resource_base);
  }
  if (clients) XFree(clients);
  return out;
}

// The one client that connected since `before`, or 0.
XID new_client(Display* d, const std::set<XID>& before) {
  XID found = 0;
  for (XID base : client_bases(d)) {
    if (!before.contains(base)) {
      if (found) return 0;
      found = base;
    }
  }
  return found;
}

class CountingHandler final : public FrameHandler {
 public:
  explicit CountingHandler(std::shared_ptr<std::atomic<int>> frames) : frames_(std::move(frames)) {}
  std::expected<void, std::string> handle_frame(FrameSource& frame) override {
    auto pixels = frame.map();
    if (!pixels) return std::unexpected(pixels.error());
    if (pixels->data) ++*frames_;
    return {};
  }
  void handle_closed() override {}

 private:
  std::shared_ptr<std::atomic<int>> frames_;
};

TEST(X11ConnectionLoss, AKilledCaptureConnectionEndsOnlyItsSession) {
  // The toolkit's display with the handlers the GTK shell installs when it is built.
  auto backend = gtk::make_gtk_backend({"connection-loss-test"});
  ShellContext context;
  context.app_id = "com.quillory.test.connection-loss";
  auto built = backend->app_build(ShellBuilder{}, std::move(context));
  ASSERT_TRUE(built) << built.error();

  auto desktop = make_x11_desktop(ql::testing::program_other_than_the_test());
  ASSERT_TRUE(desktop->monitors());  // the listing connection is open from here on
  TestWindow first("first", 100, 100, 320, 240, 0xFF0000);
  TestWindow second("second", 500, 100, 320, 240, 0x0000FF);
  Display* d = first.display();

  const auto before_first = client_bases(d);
  capture::CaptureState state;
  ASSERT_TRUE(
      capture::start_capture(state, *desktop, "w:" + std::to_string(first.id()), 30, 1280, 720));
  auto frame = capture::wait_frame(state, 0);
  ASSERT_TRUE(frame) << frame.error().text();
  const XID victim = new_client(d, before_first);
  ASSERT_NE(victim, 0u) << "the session's own connection is found";

  // A second session on its own connection, which must go on.
  auto frames = std::make_shared<std::atomic<int>>(0);
  auto other = desktop->start_session({{CaptureItemKind::kWindow, second.id(), {}}, true, [frames] {
                                         return std::make_unique<CountingHandler>(frames);
                                       }});
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(eventually([&] { return *frames > 0; }));

  XKillClient(d, victim);
  XSync(d, False);
  auto result = ql::testing::wait_until_ended(state, frame->seq);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "ended");

  const int seen = *frames;
  second.fill(0x00FF00);
  EXPECT_TRUE(eventually([&] { return *frames > seen; })) << "the other session still runs";
  other->stop_and_join();

  // The toolkit's loop, the listing and new sessions still work.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  bool listed = false;
  for (const auto& item : capture::list_sources(*desktop)) listed |= item["title"] == "second";
  EXPECT_TRUE(listed);
  ASSERT_TRUE(
      capture::start_capture(state, *desktop, "w:" + std::to_string(second.id()), 30, 1280, 720));
  EXPECT_TRUE(capture::wait_frame(state, 0));
  capture::stop_capture(state);
}

}  // namespace
}  // namespace ql::platform::x11
