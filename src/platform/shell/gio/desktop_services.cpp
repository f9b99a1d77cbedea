/*
 * Maps the shell's generic tray, notification, autostart and single-instance requests onto the GIO
 * services. The constructor copies the app id, default icon, second-instance handler and autostart
 * settings from the context and builder. One session-bus connection is created on first use and
 * shared by every tray icon and the notifier. Every tray icon built is also kept in `trays_`, so
 * it lives as long as this object. Program handlers reached through these services run only when
 * set, and each runs under fatal_on_exception.
 */
#include "platform/shell/gio/desktop_services.h"

#include <utility>

#include "platform/shell/gio/glib_handles.h"
#include "platform/shell/gio/main_thread.h"

namespace ql::platform::gio {
namespace {

class SniTrayIcon : public TrayIcon {
 public:
  // Pairs the icon's id with the SniTray that serves it; destroying the icon destroys that
  // SniTray.
  SniTrayIcon(std::string id, std::unique_ptr<SniTray> tray)
      : id_(std::move(id)), tray_(std::move(tray)) {}
  const std::string& id() const override { return id_; }

 private:
  std::string id_;
  std::unique_ptr<SniTray> tray_;
};

}  // namespace

DesktopServices::DesktopServices(const ShellContext& context, const ShellBuilder& builder)
    : app_id_(context.app_id),
      default_icon_(context.default_icon),
      on_second_instance_(builder.on_second_instance),
      autostart_(AutostartSettings{context.app_id, context.product_name, builder.autostart_args}) {}

bool DesktopServices::claim_single_instance(const std::weak_ptr<Shell>& shell,
                                            const std::vector<std::string>& args, bool& handed_over,
                                            std::string& error) {
  // The working folder travels with the arguments when this start hands over to a running
  // instance; GCharPtr frees the GLib string.
  GCharPtr cwd(g_get_current_dir());
  SingleInstanceSettings settings{
      app_id_, args, cwd.get(),
      [weak = shell, on_second = on_second_instance_](std::vector<std::string> args,
                                                      std::string dir) {
        if (auto app = weak.lock(); app && on_second) {
          fatal_on_exception([&] { on_second(app, std::move(args), std::move(dir)); });
        }
      }};
  auto claimed = SingleInstance::claim(std::move(settings));
  if (!claimed) {
    error = "single instance: " + claimed.error();
    return false;
  }
  // A handed-over start has passed its arguments to a running instance; the result's `primary`
  // member is kept as `single_instance_`.
  handed_over = claimed->role == InstanceRole::kHandedOver;
  single_instance_ = std::move(claimed->primary);
  return true;
}

std::expected<std::shared_ptr<TrayIcon>, std::string> DesktopServices::tray_build(
    TrayConfig config) {
  SniTrayConfig sni;
  sni.id = config.id;
  if (config.icon)
    sni.icon = TrayIconImage{config.icon->width, config.icon->height, config.icon->rgba};
  sni.tooltip = config.tooltip;
  for (const MenuItem& item : config.menu) sni.menu.push_back({item.id, item.text, item.enabled});
  sni.show_menu_on_left_click = config.show_menu_on_left_click;
  // Every event is reported as a click. Buttons other than left and right map to middle, and any
  // state other than up maps to down.
  sni.on_icon_event = [on_icon = config.on_icon_event](const SniIconEvent& e) {
    if (!on_icon) return;
    TrayIconEvent event;
    event.kind = TrayEventKind::kClick;
    event.button = e.button == TrayMouseButton::kLeft    ? MouseButton::kLeft
                   : e.button == TrayMouseButton::kRight ? MouseButton::kRight
                                                         : MouseButton::kMiddle;
    event.state = e.button_state == TrayButtonState::kUp ? ButtonState::kUp : ButtonState::kDown;
    event.id = e.icon_id;
    event.x = e.x;
    event.y = e.y;
    fatal_on_exception([&] { on_icon(event); });
  };
  sni.on_menu_event = [on_menu = config.on_menu_event](const std::string& id) {
    if (on_menu) fatal_on_exception([&] { on_menu(id); });
  };
  // Each tray shares the same session-bus connection, created here on first use.
  auto tray = SniTray::create(std::move(sni), session_bus());
  if (!tray) return std::unexpected(tray.error());
  auto icon = std::make_shared<SniTrayIcon>(config.id, std::move(*tray));
  // Kept here as well, so the tray stays exported even if the caller drops its handle.
  trays_.push_back(icon);
  return icon;
}

void DesktopServices::notification_show(const std::string& title, const std::string& body) {
  // The notifier is made on the first notification, carrying the default icon when the context
  // supplied one.
  if (!notifier_) {
    std::optional<RgbaImage> icon;
    if (const auto& i = default_icon_) icon = RgbaImage{i->width, i->height, i->rgba};
    notifier_ = std::make_unique<FdoNotifier>(session_bus(), NotifierIdentity{app_id_, icon});
  }
  notifier_->notification_show(title, body);
}

const std::shared_ptr<SessionBus>& DesktopServices::session_bus() {
  // Created lazily, so a program that uses no tray or notifications opens no session-bus
  // connection here.
  if (!session_bus_) session_bus_ = std::make_shared<SessionBus>();
  return session_bus_;
}

}  // namespace ql::platform::gio
