// The desktop services of the shell interface for the shells that run a GLib main loop (GTK's
// and Chromium's): tray icons, notifications, start at sign-in and the single-instance claim,
// over the GIO services beside this file. Each shell owns one and answers its `Shell` methods
// with it.
//
// Threads: the main thread, except `autostart()`, which any thread may use. The program's tray
// and second-instance handlers run on the main thread under `fatal_on_exception`.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/gio/autostart_xdg.h"
#include "platform/shell/gio/notifications_fdo.h"
#include "platform/shell/gio/session_bus.h"
#include "platform/shell/gio/single_instance_unix.h"
#include "platform/shell/gio/tray_sni.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_builder.h"

namespace ql::platform::gio {

class DesktopServices {
 public:
  DesktopServices(const ShellContext& context, const ShellBuilder& builder);
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  // Before the loop runs: the first copy keeps the instance and hears later starts
  // (`builder.on_second_instance`, with `shell` while it lives); a later copy hands its `args`
  // and working folder over and learns so through `handed_over`. False with `error` when
  // neither works.
  bool claim_single_instance(const std::weak_ptr<Shell>& shell,
                             const std::vector<std::string>& args, bool& handed_over,
                             std::string& error);

  std::expected<std::shared_ptr<TrayIcon>, std::string> tray_build(TrayConfig config);
  // Failures are ignored; notifications keep their order.
  void notification_show(const std::string& title, const std::string& body);
  XdgAutostart& autostart() { return autostart_; }

 private:
  // The tray's and the notifications' connection; made on first use.
  const std::shared_ptr<SessionBus>& session_bus();

  std::string app_id_;
  std::optional<IconImage> default_icon_;
  decltype(ShellBuilder::on_second_instance) on_second_instance_;
  XdgAutostart autostart_;
  std::unique_ptr<SingleInstance> single_instance_;
  std::shared_ptr<SessionBus> session_bus_;
  std::unique_ptr<FdoNotifier> notifier_;  // one, so notifications keep their order
  std::vector<std::shared_ptr<TrayIcon>> trays_;
};

}  // namespace ql::platform::gio
