// The program's own connection to the session bus, made again whenever the bus comes back.
//
// GLib's shared session connection raises SIGTERM when the bus goes away, and once closed it
// stays closed for as long as anyone holds it. The tray and the notifications therefore use this
// connection of their own: when the bus goes, every subscriber hears `nullptr` and the program
// goes on without them; a new connection is tried after `retry.first`, then at doubling pauses
// up to `retry.max`, for as long as the object lives, and each new connection is handed to the
// subscribers again. While connected it also keeps GLib's shared session connection (which GTK
// and WebKit use) from ending the process when the bus goes.
//
// The first attempt starts in the constructor. The address is looked up and the connection
// made on a worker thread, so the main loop never waits for the bus.
//
// Threads: create, use and destroy on the main thread; subscribers are called there, from the
// default GLib main context. A subscriber may unsubscribe (itself or another) while it is called,
// but must not destroy the `SessionBus`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

typedef struct _GDBusConnection GDBusConnection;

namespace ql::platform::gio {

struct SessionBusRetry {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds max{30000};
};

class SessionBus {
 public:
  enum class Status {
    kConnecting,  // an attempt is under way
    kConnected,
    kWaiting,  // the last attempt failed or the bus went away; the next one is scheduled
  };

  // Called with the new connection when one is made, and with nullptr when it is lost or an
  // attempt fails. The connection is borrowed: take a reference to keep it past the call.
  using Subscriber = std::function<void(GDBusConnection* connection)>;

  explicit SessionBus(SessionBusRetry retry = {});
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  Status status() const;
  // The live connection, or nullptr unless `status()` is kConnected. Borrowed.
  GDBusConnection* connection() const;

  // Adds a subscriber; when connected it is called at once with the connection.
  std::uint64_t subscribe(Subscriber subscriber);
  void unsubscribe(std::uint64_t id);

  struct State;

 private:
  std::shared_ptr<State> state_;  // pending attempts hold it weakly
};

}  // namespace ql::platform::gio
