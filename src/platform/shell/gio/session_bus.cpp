// A reconnecting session-bus connection over GDBus (package libglib2.0-dev).
#include "platform/shell/gio/session_bus.h"

#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <vector>

#include "platform/shell/gio/glib_handles.h"

namespace ql::platform::gio {

struct SessionBus::State : std::enable_shared_from_this<SessionBus::State> {
  SessionBusRetry retry;
  std::chrono::milliseconds next_pause{0};
  Status status = Status::kConnecting;
  GObjectRef<GDBusConnection> connection;  // while kConnected
  gulong closed_handler = 0;
  // GLib's shared session connection, held while we are connected so that it stays the one
  // whose exit-on-close we turned off.
  GObjectRef<GDBusConnection> shared;
  GObjectRef<GCancellable> attempt;  // the running connection attempt
  // Counts connections; a fetch of the shared connection that finishes after ours changed is
  // let go. Never cancelled: a cancelled fetch would fail GLib's shared connection for every
  // other user of it too.
  std::uint64_t generation = 0;
  guint retry_source = 0;
  std::map<std::uint64_t, Subscriber> subscribers;
  std::uint64_t next_id = 1;

  ~State() {
    if (retry_source != 0) g_source_remove(retry_source);
    if (attempt != nullptr) g_cancellable_cancel(attempt.get());
    attempt.reset();
    drop_connection();
  }

  void drop_connection() {
    if (connection != nullptr) {
      g_signal_handler_disconnect(connection.get(), closed_handler);
      closed_handler = 0;
      g_dbus_connection_close(connection.get(), nullptr, nullptr, nullptr);
      connection.reset();
    }
    ++generation;
    shared.reset();
  }

  void notify(GDBusConnection* now) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, subscriber] : subscribers) ids.push_back(id);
    for (std::uint64_t id : ids) {
      auto it = subscribers.find(id);
      if (it == subscribers.end()) continue;  // unsubscribed by an earlier subscriber
      Subscriber subscriber = it->second;     // a copy: it may unsubscribe itself
      subscriber(now);
    }
  }

  static void connect_in_thread(GTask* task, gpointer, gpointer, GCancellable* cancellable) {
    GError* error = nullptr;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error));
    GDBusConnection* made = nullptr;  // handed to the task, which owns it from then on
    if (address != nullptr) {
      made = g_dbus_connection_new_for_address_sync(
          address.get(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable, &error);
    }
    if (made != nullptr) {
      g_task_return_pointer(task, made, g_object_unref);
    } else {
      g_task_return_error(task, error);
    }
  }

  void start_attempt(const std::shared_ptr<State>& self) {
    status = Status::kConnecting;
    attempt.reset(g_cancellable_new());
    GObjectRef<GTask> task(g_task_new(nullptr, attempt.get(), &State::on_attempt_done,
                                      new std::weak_ptr<State>(self)));
    g_task_run_in_thread(task.get(), &State::connect_in_thread);
  }

  static void on_attempt_done(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
    GObjectRef<GDBusConnection> made(
        static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), nullptr)));
    std::shared_ptr<State> self = weak->lock();
    if (self == nullptr) {
      if (made != nullptr) g_dbus_connection_close(made.get(), nullptr, nullptr, nullptr);
      return;
    }
    self->attempt.reset();
    if (made == nullptr) {
      self->schedule_retry();
      self->notify(nullptr);
      return;
    }
    GDBusConnection* connection = made.get();
    self->connection = std::move(made);
    self->status = Status::kConnected;
    self->next_pause = self->retry.first;
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    self->closed_handler =
        g_signal_connect(connection, "closed", G_CALLBACK(&State::on_closed), self.get());
    self->guard_shared_connection(self);
    self->notify(connection);
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->drop_connection();
    self->next_pause = self->retry.first;
    self->schedule_retry();
    self->notify(nullptr);
  }

  void schedule_retry() {
    status = Status::kWaiting;
    const auto pause = std::max(next_pause, std::chrono::milliseconds(1));
    next_pause = std::min(pause * 2, retry.max);
    retry_source = g_timeout_add(static_cast<guint>(pause.count()), &State::on_retry, this);
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<State*>(data);
    self->retry_source = 0;
    self->start_attempt(self->shared_from_this());
    return G_SOURCE_REMOVE;
  }

  // Turns off exit-on-close on GLib's shared session connection. Only a connection that is
  // alive can be the one GTK or WebKit hold or will make next; a closed one stays closed.
  struct SharedFetch {
    std::weak_ptr<State> owner;
    std::uint64_t generation;
  };

  void guard_shared_connection(const std::shared_ptr<State>& self) {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &State::on_shared_ready,
              new SharedFetch{self, generation});
  }

  static void on_shared_ready(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SharedFetch> fetch(static_cast<SharedFetch*>(data));
    GObjectRef<GDBusConnection> shared(g_bus_get_finish(result, nullptr));
    if (shared == nullptr) return;
    g_dbus_connection_set_exit_on_close(shared.get(), FALSE);
    std::shared_ptr<State> self = fetch->owner.lock();
    if (self == nullptr || self->generation != fetch->generation) return;
    self->shared = std::move(shared);
  }
};

SessionBus::SessionBus(SessionBusRetry retry) : state_(std::make_shared<State>()) {
  state_->retry = retry;
  state_->next_pause = retry.first;
  state_->start_attempt(state_);
}

SessionBus::~SessionBus() = default;

SessionBus::Status SessionBus::status() const { return state_->status; }

GDBusConnection* SessionBus::connection() const { return state_->connection.get(); }

std::uint64_t SessionBus::subscribe(Subscriber subscriber) {
  const std::uint64_t id = state_->next_id++;
  state_->subscribers.emplace(id, subscriber);
  if (state_->connection != nullptr) subscriber(state_->connection.get());
  return id;
}

void SessionBus::unsubscribe(std::uint64_t id) { state_->subscribers.erase(id); }

}  // namespace ql::platform::gio
