// Owners of GLib and GObject handles: each gives its handle back with the matching GLib call
// (g_free, g_object_unref, g_variant_unref, ...) when it ends. One owner at a time; which thread
// may use a handle is the handle's own rule.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace ql::platform::gio {

template <auto Release>
struct GReleaser {
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

// `T*` given back with `Release`.
template <class T, auto Release>
using GHandle = std::unique_ptr<T, GReleaser<Release>>;

using GCharPtr = GHandle<gchar, g_free>;
using GStrvPtr = GHandle<gchar*, g_strfreev>;
template <class T>
using GObjectRef = GHandle<T, g_object_unref>;
using GVariantRef = GHandle<GVariant, g_variant_unref>;
using GBytesRef = GHandle<GBytes, g_bytes_unref>;
using GDBusNodeInfoRef = GHandle<GDBusNodeInfo, g_dbus_node_info_unref>;
using GVariantIterPtr = GHandle<GVariantIter, g_variant_iter_free>;
using GErrorPtr = GHandle<GError, g_error_free>;
using GKeyFilePtr = GHandle<GKeyFile, g_key_file_free>;

// A GError out-parameter that frees what it was given: pass `out()` to the GLib call.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() { reset(); }

  // Frees any earlier error first.
  GError** out() {
    reset();
    return &error_;
  }
  GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  const char* message() const { return error_ != nullptr ? error_->message : ""; }
  void reset() { g_clear_error(&error_); }

 private:
  GError* error_ = nullptr;
};

}  // namespace ql::platform::gio
