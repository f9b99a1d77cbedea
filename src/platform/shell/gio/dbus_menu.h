// A fixed, flat menu exported over D-Bus with the com.canonical.dbusmenu interface, which is
// how a StatusNotifierItem host learns what to show for the item's context menu.
//
// The menu is built once and never changes: the root (id 0) holds the items in the given
// order with ids 1..n. A "clicked" event from the host on an enabled item calls
// `on_item_clicked` with that item's own id text.
//
// Threads: created and destroyed on the main thread; the exported object is served from the
// default GLib main context, so `on_item_clicked` runs on the main thread, after the host's
// call has been answered. `bus` must outlive the menu.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace ql::platform::gio {

struct MenuItemSpec {
  std::string id;    // what the click handler receives, e.g. "quit"
  std::string text;  // the label as shown, e.g. "Выйти"
  bool enabled = true;
};

using MenuClickHandler = std::function<void(const std::string& item_id)>;

class DbusMenu {
 public:
  static std::expected<std::unique_ptr<DbusMenu>, std::string> create(
      GDBusConnection* bus, std::string object_path, std::vector<MenuItemSpec> items,
      MenuClickHandler on_item_clicked);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  const std::string& object_path() const { return object_path_; }

 private:
  DbusMenu() = default;
  struct Exported;

  std::string object_path_;
  std::vector<MenuItemSpec> items_;
  MenuClickHandler on_item_clicked_;
  std::unique_ptr<Exported> exported_;
};

// The dbusmenu label for `text`: underscores are doubled, since a single one marks a mnemonic.
std::string dbusmenu_label(const std::string& text);

}  // namespace ql::platform::gio
