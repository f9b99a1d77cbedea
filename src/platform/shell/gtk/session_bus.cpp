// A reconnecting session-bus connection over GDBus (package libglib2.0-dev).
#include "platform/shell/gtk/session_bus.h"

#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <vector>

namespace ql::platform::gtk {

// Held by a shared_ptr in SessionBus; the connection attempt and the shared-connection fetch keep
// only a weak_ptr, so one that finishes after the state is gone does not touch it. on_closed and
// on_retry take the raw pointer instead; the destructor disconnects and removes them first.
struct SessionBus::State : std::enable_shared_from_this<SessionBus::State> {
  SessionBusRetry retry;
  // Doubles after each scheduled retry, up to retry.max; it returns to retry.first on connecting
  // and on losing a connection.
  std::chrono::milliseconds next_pause{0};
  Status status = Status::kConnecting;
  GDBusConnection* connection = nullptr;  // owned reference while kConnected
  gulong closed_handler = 0;
  // GLib's shared session connection, held while we are connected so that it stays the one
  // whose exit-on-close we turned off.
  GDBusConnection* shared = nullptr;
  GCancellable* attempt = nullptr;  // the running connection attempt
  // Counts connections; a fetch of the shared connection that finishes after ours changed is
  // let go. Never cancelled: a cancelled fetch would fail GLib's shared connection for every
  // other user of it too.
  std::uint64_t generation = 0;
  guint retry_source = 0;
  std::map<std::uint64_t, Subscriber> subscribers;
  std::uint64_t next_id = 1;

  // Cancelling makes the worker's blocking calls fail early; the completion then finds its
  // weak_ptr expired.
  ~State() {
    if (retry_source != 0) g_source_remove(retry_source);
    if (attempt != nullptr) g_cancellable_cancel(attempt);
    g_clear_object(&attempt);
    drop_connection();
  }

  void drop_connection() {
    if (connection != nullptr) {
      // Disconnecting before the close keeps this close from running on_closed, which would drop
      // again and schedule a retry.
      g_signal_handler_disconnect(connection, closed_handler);
      closed_handler = 0;
      g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
      g_clear_object(&connection);
    }
    // Bumped even without a connection, so a shared fetch still running is let go when it
    // finishes.
    ++generation;
    g_clear_object(&shared);
  }

  void notify(GDBusConnection* now) {
    std::vector<std::uint64_t> ids;
    // The ids are copied first so a subscriber may subscribe or unsubscribe during the loop; one
    // added meanwhile is not called here.
    for (const auto& [id, subscriber] : subscribers) ids.push_back(id);
    for (std::uint64_t id : ids) {
      auto it = subscribers.find(id);
      if (it == subscribers.end()) continue;  // unsubscribed by an earlier subscriber
      Subscriber subscriber = it->second;     // a copy: it may unsubscribe itself
      subscriber(now);
    }
  }

  // Runs on a GTask worker thread; both blocking calls honour the attempt's cancellable, and a
  // failure hands its GError to the task.
  static void connect_in_thread(GTask* task, gpointer, gpointer, GCancellable* cancellable) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    GDBusConnection* made = nullptr;
    if (address != nullptr) {
      made = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable, &error);
      g_free(address);
    }
    if (made != nullptr) {
      g_task_return_pointer(task, made, g_object_unref);
    } else {
      g_task_return_error(task, error);
    }
  }

  void start_attempt(const std::shared_ptr<State>& self) {
    status = Status::kConnecting;
    attempt = g_cancellable_new();
    // The heap weak_ptr is freed by on_attempt_done, which runs whether the attempt succeeds,
    // fails or is cancelled.
    GTask* task =
        g_task_new(nullptr, attempt, &State::on_attempt_done, new std::weak_ptr<State>(self));
    g_task_run_in_thread(task, &State::connect_in_thread);
    g_object_unref(task);
  }

  static void on_attempt_done(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
    // Null on failure or cancellation; the error itself is discarded.
    auto* made = static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), nullptr));
    std::shared_ptr<State> self = weak->lock();
    if (self == nullptr) {
      if (made != nullptr) {
        g_dbus_connection_close(made, nullptr, nullptr, nullptr);
        g_object_unref(made);
      }
      return;
    }
    g_clear_object(&self->attempt);
    if (made == nullptr) {
      self->schedule_retry();
      self->notify(nullptr);
      return;
    }
    self->connection = made;
    self->status = Status::kConnected;
    self->next_pause = self->retry.first;
    // With exit-on-close off, a lost bus raises "closed", which starts reconnecting, instead of
    // ending the process.
    g_dbus_connection_set_exit_on_close(made, FALSE);
    self->closed_handler =
        g_signal_connect(made, "closed", G_CALLBACK(&State::on_closed), self.get());
    self->guard_shared_connection(self);
    self->notify(made);
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->drop_connection();
    // The first retry after losing a working connection waits retry.first, not the grown pause.
    self->next_pause = self->retry.first;
    self->schedule_retry();
    self->notify(nullptr);
  }

  void schedule_retry() {
    status = Status::kWaiting;
    // With first 100 ms and max 5000 ms, the pauses go 100, 200, 400, 800, 1600, 3200, 5000, 5000.
    // A zero first pause becomes 1 ms.
    const auto pause = std::max(next_pause, std::chrono::milliseconds(1));
    next_pause = std::min(pause * 2, retry.max);
    retry_source = g_timeout_add(static_cast<guint>(pause.count()), &State::on_retry, this);
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<State*>(data);
    self->retry_source = 0;
    // shared_from_this holds because SessionBus owns the state through a shared_ptr.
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
    GDBusConnection* shared = g_bus_get_finish(result, nullptr);
    if (shared == nullptr) return;
    // Done even when the result is then discarded, since the shared connection stays with GLib's
    // other users.
    g_dbus_connection_set_exit_on_close(shared, FALSE);
    std::shared_ptr<State> self = fetch->owner.lock();
    // A fetch started for an earlier connection, or after the owner is gone, only drops its
    // reference.
    if (self == nullptr || self->generation != fetch->generation) {
      g_object_unref(shared);
      return;
    }
    g_clear_object(&self->shared);
    self->shared = shared;
  }
};

SessionBus::SessionBus(SessionBusRetry retry) : state_(std::make_shared<State>()) {
  state_->retry = retry;
  state_->next_pause = retry.first;
  // The first attempt starts at once, so status is kConnecting from construction.
  state_->start_attempt(state_);
}

SessionBus::~SessionBus() = default;

SessionBus::Status SessionBus::status() const { return state_->status; }

GDBusConnection* SessionBus::connection() const { return state_->connection; }

std::uint64_t SessionBus::subscribe(Subscriber subscriber) {
  const std::uint64_t id = state_->next_id++;
  state_->subscribers.emplace(id, subscriber);
  // A subscriber added while connected is called at once; otherwise its first call comes from the
  // next notify.
  if (state_->connection != nullptr) subscriber(state_->connection);
  return id;
}

void SessionBus::unsubscribe(std::uint64_t id) { state_->subscribers.erase(id); }

}  // namespace ql::platform::gtk
