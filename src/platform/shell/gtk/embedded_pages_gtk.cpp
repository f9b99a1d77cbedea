/*
 * Serves the embedded pages to WebKit under a custom scheme. serve_embedded_pages registers serve
 * with a heap copy of the callbacks, which the context frees, and marks the scheme as secure and
 * CORS-enabled. For each request, serve checks the full address, fetches the file by path, and
 * answers with an in-memory stream; it answers a not-found error otherwise.
 */
#include "platform/shell/gtk/embedded_pages_gtk.h"

#include <string>

#include "platform/shell/gio/glib_handles.h"

namespace ql::platform::gtk {

namespace {

void refuse(WebKitURISchemeRequest* request, const char* uri) {
  gio::GErrorPtr error(
      g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded file at %s", uri ? uri : ""));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& pages = *static_cast<const EmbeddedPages*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Both the address and the path must be present. A null from WebKit is refused like an unknown
  // address.
  if (uri == nullptr || path == nullptr || !pages.is_embedded_page(uri))
    return refuse(request, uri);
  std::optional<Bytes> file = pages.file(path);
  if (!file) return refuse(request, uri);

  const std::string_view name = path;
  // Only names ending in ".html" get a real type; every other file goes out as
  // application/octet-stream.
  const char* mime = name.ends_with(".html") ? "text/html" : "application/octet-stream";
  // The memory stream reads these bytes in place, without a copy. They therefore live on the heap,
  // tied to the stream and freed when the stream is finalized.
  auto* bytes = new Bytes(std::move(*file));
  gio::GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), nullptr));
  g_object_set_data_full(G_OBJECT(stream.get()), "ql-bytes", bytes,
                         [](gpointer p) { delete static_cast<Bytes*>(p); });
  // bytes is still valid here because the stream it is attached to is still referenced.
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(bytes->size()), mime);
}

}  // namespace

void serve_embedded_pages(WebKitWebContext* context, EmbeddedPages pages) {
  const std::string scheme(kEmbeddedPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         new EmbeddedPages(std::move(pages)),
                                         [](gpointer p) { delete static_cast<EmbeddedPages*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace ql::platform::gtk
