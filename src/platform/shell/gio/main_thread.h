// Small helpers shared by the shells that run a GLib main loop, GTK's and Chromium's (GLib
// ownership is in glib_handles.h): running work on the main thread and waiting for its answer,
// handing data to the main thread, the rule for exceptions that reach GLib, and the start-up
// routine's run.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <utility>

#include "platform/shell/gio/glib_handles.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_builder.h"

namespace ql::platform::gio {

// Marks data that one thread fills and hands to the main context (g_main_context_invoke_full):
// the filling thread calls send() just before the hand-over, the main thread receive() before
// it reads. GLib's main-context lock already orders the two, but GLib is not built with the
// thread sanitizer, which without this mark takes the main thread's reads for races.
class MainContextHandover {
 public:
  void send() { sent_.store(true, std::memory_order_release); }
  void receive() const { static_cast<void>(sent_.load(std::memory_order_acquire)); }

 private:
  std::atomic<bool> sent_{false};
};

// Runs `task` on the main context through g_main_context_invoke_full (at once when the calling
// thread owns the context, else queued), with the hand-over marked as above.
inline void invoke_on_main_context(std::function<void()> task) {
  struct Boxed {
    std::function<void()> task;
    MainContextHandover handover;
  };
  auto* boxed = new Boxed{std::move(task), {}};
  boxed->handover.send();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* boxed = static_cast<Boxed*>(data);
        boxed->handover.receive();
        boxed->task();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<Boxed*>(data); });
}

// Runs `task` once on the main context after `delay` (a one-shot GLib timeout). The task
// finds out itself whether what it was for is still there (hold weak references).
inline void run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs a program callback on the main thread. An exception escaping it (a thread that could not
// start, say) is a fatal error of the main thread: the message goes to standard error and the
// process ends with 101 instead of unwinding through GTK's C frames.
template <class F>
auto fatal_on_exception(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  } catch (...) {
    std::cerr << "fatal error on the main thread" << std::endl;
  }
  std::fflush(nullptr);
  std::_Exit(101);
}

// Runs `f` on the shell's main thread and hands back its result, waiting when called elsewhere.
template <class F>
auto call_on_main(Shell& shell, F&& f) -> decltype(f()) {
  using R = decltype(f());
  if (shell.is_main_thread()) return f();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  shell.run_on_main_thread([promise, f = std::forward<F>(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      promise->set_value();
    } else {
      promise->set_value(f());
    }
  });
  return future.get();
}

// Queues `builder.setup` to run once on the main thread as soon as the loop that is about to run
// turns, ahead of other idle work. A routine that fails or throws ends the process with 101
// after saying why on standard error. `shell` and `builder` outlive the loop.
inline void run_setup_when_loop_starts(Shell& shell, const ShellBuilder& builder) {
  struct Pending {
    Shell& shell;
    const ShellBuilder& builder;
  };
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Pending*>(data);
        if (pending->builder.setup) {
          auto done = fatal_on_exception(
              [&] { return pending->builder.setup(pending->shell.shared_from_this()); });
          if (!done) {
            std::cerr << "Failed to setup app: error encountered during setup hook: "
                      << done.error() << std::endl;
            std::fflush(nullptr);
            std::_Exit(101);
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Pending{shell, builder}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

}  // namespace ql::platform::gio
