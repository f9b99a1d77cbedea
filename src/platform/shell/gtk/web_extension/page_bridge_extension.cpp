// The GTK shell's web process extension (package libwebkit2gtk-4.1-dev, web process extension
// API). WebKit loads it into every web process of the program's web context.
//
// In every top-level document it runs the page API scripts it was handed at initialisation,
// giving the core script a native transport function. Each call of that function goes to the
// document's web view (see below how) stamped with facts that page script cannot change: that
// the caller is a top-level document, and the address that document committed with (taken when
// WebKit made the document's window object, so a later navigation cannot lend a call another
// document's address). Frames get no page API and no transport; neither do documents at about:
// addresses, the shell's own error page among them.
//
// Calls and replies go over the web page's socket (page_bridge_protocol.h), made with the page's
// first document that gets the page API and bound by the shell to the view it was handed to: each
// call is written as a record, each reply's bytes are read straight into the ArrayBuffer the page
// receives. Until the shell has said hello on it, and after it closed, calls go as WebKit user
// messages and are answered as replies of their messages.
//
// Threads: the web process's main thread only.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "common/fd.h"
#include "platform/shell/gio/glib_handles.h"
#include "platform/shell/gtk/page_bridge_protocol.h"
#include "platform/shell/gtk/web_extension/reply_buffer_pool.h"
#include "platform/shell/page_channel.h"

namespace {

using ql::common::UniqueFd;
using ql::platform::gio::GBytesRef;
using ql::platform::gio::GCharPtr;
using ql::platform::gio::GErrorSlot;
using ql::platform::gio::GObjectRef;
using ql::platform::gio::GVariantRef;
using ql::platform::gtk::kCallKind;
using ql::platform::gtk::kCallMainFrame;
using ql::platform::gtk::kCallRaw;
using ql::platform::gtk::kHelloKind;
using ql::platform::gtk::kMaxCallNameBytes;
using ql::platform::gtk::kPageCallMessage;
using ql::platform::gtk::kPageReplyType;
using ql::platform::gtk::kReplyHeaderBytes;
using ql::platform::gtk::kReplySocketMessage;
using ql::platform::gtk::kReplyTokenBytes;
using ql::platform::gtk::kTransportName;
using ql::platform::gtk::ReplyBufferPool;
using ql::platform::gtk::ReplyRecordHeader;

using JSValueRef = GObjectRef<JSCValue>;

// The page API scripts, the core script first. Set once at initialisation.
GStrv g_page_scripts = nullptr;

// Memory for the byte replies of every page of this web process, and the timer that frees what
// the pages stopped using. Set once at initialisation; the process ends under it.
struct ReplyMemory {
  explicit ReplyMemory(ReplyBufferPool::Allocate allocate) : pool(std::move(allocate)) {}
  ReplyBufferPool pool;
  guint trim_timer = 0;
};
ReplyMemory* g_reply_memory = nullptr;

// Memory for the pool: the engine keeps the bytes of every ArrayBuffer in a guarded region of
// its own and ends the web process when handed an ArrayBuffer over memory from anywhere else,
// so each buffer is the memory of an array the engine made in a JavaScript context of the
// extension's own (never seen by a page), kept as long as the buffer.
ReplyBufferPool::Block engine_memory(std::size_t size) {
  static JSCContext* const context = jsc_context_new();  // lives as long as the process
  JSValueRef array(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
  if (array == nullptr) return {};
  gsize length = 0;
  auto* data = static_cast<unsigned char*>(jsc_value_typed_array_get_data(array.get(), &length));
  if (data == nullptr || length != size) return {};
  return {data, std::shared_ptr<void>(array.release(), g_object_unref)};
}

// The transport of one top-level document.
struct DocumentTransport {
  WebKitWebPage* page = nullptr;  // weak: cleared when the page goes away
  std::string document_url;
};

void release_transport(gpointer data) {
  auto* transport = static_cast<DocumentTransport*>(data);
  if (transport->page != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(transport->page),
                                 reinterpret_cast<gpointer*>(&transport->page));
  delete transport;
}

// Calls the page's `done(kind, value)`.
void finish(JSCValue* done, guint32 kind, JSCValue* value) {
  JSCContext* context = jsc_value_get_context(done);
  JSValueRef kind_value(jsc_value_new_number(context, kind));
  JSValueRef result(jsc_value_function_call(done, JSC_TYPE_VALUE, kind_value.get(), JSC_TYPE_VALUE,
                                            value, G_TYPE_NONE));
  jsc_context_clear_exception(context);
}

// A rejection whose value is `text`, as JSON text.
void fail(JSCValue* done, const char* text) {
  JSCContext* context = jsc_value_get_context(done);
  JSValueRef string(jsc_value_new_string(context, text));
  GCharPtr json(jsc_value_to_json(string.get(), 0));
  JSValueRef json_value(jsc_value_new_string(context, json ? json.get() : "\"error\""));
  finish(done, 2, json_value.get());
}

// The reply socket of one web page, kept with the page as long as it lives.
struct ReplySocket {
  UniqueFd fd;        // invalid once closed
  guint watch = 0;    // reads what arrives
  std::string token;  // from the shell's hello; calls go over the socket once it is there
  std::uint64_t next_call = 1;
  std::map<std::uint64_t, JSValueRef> waiting;  // each call's `done`

  // Call records the socket has not taken yet, and the watch that writes them when it can.
  std::string outbox;
  std::size_t outbox_sent = 0;
  guint out_watch = 0;

  // The record being read.
  unsigned char header[kReplyHeaderBytes] = {};
  std::size_t header_got = 0;
  ReplyRecordHeader record;
  std::size_t body_got = 0;
  JSValueRef done;  // the record's call; null for the hello and for calls nobody waits for
  ReplyBufferPool::Lease lease;  // bytes: the pool's buffer being filled, or else...
  JSValueRef array;              // ...the Uint8Array being filled
  std::string text;              // text, or the hello's token
};

using ReplySocketRef = std::shared_ptr<ReplySocket>;
// How long the page waits for the rest of a record that has begun to arrive before it lets
// other work run.
constexpr int kRestOfRecordMs = 5;
constexpr const char* kReplySocketKey = "ql-reply-socket";

gboolean on_trim_reply_memory(gpointer) {
  if (g_reply_memory->pool.trim() > 0) return G_SOURCE_CONTINUE;
  g_reply_memory->trim_timer = 0;
  return G_SOURCE_REMOVE;
}

// A buffer of the pool for a reply of `size` bytes, or null.
ReplyBufferPool::Lease take_reply_buffer(std::size_t size) {
  ReplyBufferPool::Lease lease = g_reply_memory->pool.take(size);
  if (lease && g_reply_memory->trim_timer == 0) {
    g_reply_memory->trim_timer = g_timeout_add_seconds(
        static_cast<guint>(ReplyBufferPool::kUnusedFor.count()), on_trim_reply_memory, nullptr);
  }
  return lease;
}

// The page's ArrayBuffer of `size` bytes over a buffer of the pool, which goes back when the
// engine frees it.
JSCValue* pooled_array_buffer(JSCContext* context, ReplyBufferPool::Lease lease, std::size_t size) {
  unsigned char* data = lease->data();
  return jsc_value_new_array_buffer(
      context, data, size,
      [](gpointer buffer) {
        ReplyBufferPool::give_back(static_cast<ReplyBufferPool::Buffer*>(buffer));
      },
      lease.release());
}

// Forgets the record being read.
void reset_record(ReplySocket& socket) {
  socket.header_got = 0;
  socket.body_got = 0;
  socket.done.reset();
  socket.lease.reset();
  socket.array.reset();
  socket.text.clear();
}

// Closes the socket; calls still waiting fail when `tell_page`, else are dropped (their page is
// gone). Later calls are answered as replies of their messages.
void close_reply_socket(ReplySocket& socket, bool tell_page) {
  if (!socket.fd.valid()) return;
  if (socket.watch) g_source_remove(socket.watch);
  socket.watch = 0;
  if (socket.out_watch) g_source_remove(socket.out_watch);
  socket.out_watch = 0;
  socket.outbox.clear();
  socket.outbox_sent = 0;
  socket.fd.reset();
  socket.token.clear();
  reset_record(socket);
  auto waiting = std::move(socket.waiting);
  socket.waiting.clear();
  if (tell_page) {
    for (auto& [call, done] : waiting) fail(done.get(), "no answer from the program");
  }
}

// Starts reading a record whose header has arrived. False when the shell broke the protocol.
bool begin_record(ReplySocket& socket) {
  socket.record = ql::platform::gtk::read_reply_header(socket.header);
  const ReplyRecordHeader& r = socket.record;
  if (r.kind == kHelloKind) {
    if (r.call != 0 || r.length != kReplyTokenBytes || !socket.token.empty()) return false;
    socket.text.resize(r.length);
    return true;
  }
  if (r.kind > 2) return false;
  auto it = socket.waiting.find(r.call);
  if (it == socket.waiting.end()) return true;  // read and dropped
  socket.done = std::move(it->second);
  socket.waiting.erase(it);
  if (r.kind == 1) {
    socket.lease = take_reply_buffer(r.length);
    if (socket.lease) return true;
    socket.array.reset(jsc_value_new_typed_array(jsc_value_get_context(socket.done.get()),
                                                 JSC_TYPED_ARRAY_UINT8, r.length));
    gsize length = 0;
    if (socket.array == nullptr ||
        (jsc_value_typed_array_get_data(socket.array.get(), &length), length != r.length)) {
      return false;
    }
  } else {
    socket.text.resize(r.length);
  }
  return true;
}

// Where the next bytes of the record go, and how many fit there.
std::pair<void*, std::size_t> record_target(ReplySocket& socket, unsigned char* scratch,
                                            std::size_t scratch_size) {
  const std::size_t left = socket.record.length - socket.body_got;
  if (socket.lease) return {socket.lease->data() + socket.body_got, left};
  if (socket.array) {
    gsize length = 0;
    auto* data =
        static_cast<unsigned char*>(jsc_value_typed_array_get_data(socket.array.get(), &length));
    return {data + socket.body_got, left};
  }
  if (socket.done || socket.record.kind == kHelloKind)
    return {socket.text.data() + socket.body_got, left};
  return {scratch, std::min(left, scratch_size)};
}

// The whole record has arrived.
void finish_record(ReplySocket& socket) {
  const ReplyRecordHeader record = socket.record;
  if (record.kind == kHelloKind) {
    socket.token = socket.text;
    reset_record(socket);
    return;
  }
  JSValueRef done = std::move(socket.done);
  ReplyBufferPool::Lease lease = std::move(socket.lease);
  JSValueRef array = std::move(socket.array);
  std::string text = std::move(socket.text);
  reset_record(socket);
  if (done == nullptr) return;
  JSValueRef value;
  if (lease) {
    value.reset(
        pooled_array_buffer(jsc_value_get_context(done.get()), std::move(lease), record.length));
  } else if (array) {
    value.reset(jsc_value_typed_array_get_buffer(array.get()));
  } else {
    GBytesRef bytes(g_bytes_new(text.data(), text.size()));
    value.reset(jsc_value_new_string_from_bytes(jsc_value_get_context(done.get()), bytes.get()));
  }
  if (value) {
    finish(done.get(), record.kind, value.get());
  } else {
    fail(done.get(), "the answer could not be handed to the page");
  }
}

gboolean on_reply_socket(gint fd, GIOCondition, gpointer data) {
  // The page's answers may run page script that ends the page; the socket outlives this call.
  ReplySocketRef socket = *static_cast<ReplySocketRef*>(data);
  unsigned char scratch[64 * 1024];
  for (;;) {
    void* target = nullptr;
    std::size_t size = 0;
    const bool in_header = socket->header_got < kReplyHeaderBytes;
    if (in_header) {
      target = socket->header + socket->header_got;
      size = kReplyHeaderBytes - socket->header_got;
    } else {
      std::tie(target, size) = record_target(*socket, scratch, sizeof scratch);
    }
    ssize_t n = 0;
    if (size > 0) {
      n = recv(fd, target, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The shell writes a record in one go: once it has begun, the rest is on its way, and
        // waiting for it here spares the page a trip through the engine's event loop for each
        // piece the socket cuts it into.
        const bool in_record = !in_header || socket->header_got > 0;
        pollfd p{fd, POLLIN, 0};
        if (in_record && poll(&p, 1, kRestOfRecordMs) == 1) continue;
        return G_SOURCE_CONTINUE;
      }
      if (n <= 0) break;  // the shell closed it, or it failed
    }
    if (in_header) {
      socket->header_got += static_cast<std::size_t>(n);
      if (socket->header_got == kReplyHeaderBytes && !begin_record(*socket)) break;
      if (socket->header_got < kReplyHeaderBytes || socket->body_got < socket->record.length)
        continue;
    } else {
      socket->body_got += static_cast<std::size_t>(n);
      if (socket->body_got < socket->record.length) continue;
    }
    finish_record(*socket);
    if (!socket->fd.valid()) return G_SOURCE_REMOVE;
  }
  socket->watch = 0;  // removed by the return below
  close_reply_socket(*socket, true);
  return G_SOURCE_REMOVE;
}

// Writes what waits in the outbox as far as the socket takes it. False when the socket failed.
bool flush_outbox(ReplySocket& socket) {
  while (socket.outbox_sent < socket.outbox.size()) {
    const ssize_t n = send(socket.fd.get(), socket.outbox.data() + socket.outbox_sent,
                           socket.outbox.size() - socket.outbox_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    socket.outbox_sent += static_cast<std::size_t>(n);
  }
  socket.outbox.clear();
  socket.outbox_sent = 0;
  return true;
}

gboolean on_socket_writable(gint, GIOCondition, gpointer data) {
  ReplySocketRef socket = *static_cast<ReplySocketRef*>(data);
  if (!flush_outbox(*socket)) {
    socket->out_watch = 0;  // removed by the return below
    close_reply_socket(*socket, true);
    return G_SOURCE_REMOVE;
  }
  if (!socket->outbox.empty()) return G_SOURCE_CONTINUE;
  socket->out_watch = 0;
  return G_SOURCE_REMOVE;
}

// Sends a call record; what the socket does not take at once goes when it can.
void send_call(const ReplySocketRef& socket, std::uint64_t call, const std::string& body) {
  unsigned char header[kReplyHeaderBytes];
  ql::platform::gtk::write_reply_header({call, kCallKind, static_cast<std::uint32_t>(body.size())},
                                        header);
  if (socket->outbox.empty()) {
    socket->outbox.reserve(sizeof header + body.size());
  }
  socket->outbox.append(reinterpret_cast<const char*>(header), sizeof header);
  socket->outbox.append(body);
  if (socket->out_watch != 0) return;  // the watch writes it behind what waits
  if (!flush_outbox(*socket)) return close_reply_socket(*socket, true);
  if (socket->outbox.empty()) return;
  socket->out_watch = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, socket->fd.get(), G_IO_OUT, on_socket_writable,
      new ReplySocketRef(socket), [](gpointer data) { delete static_cast<ReplySocketRef*>(data); });
}

// Gives `page` its reply socket, unless it has one: one end stays here, the other goes to the
// page's web view.
void open_reply_socket(WebKitWebPage* page) {
  if (g_object_get_data(G_OBJECT(page), kReplySocketKey) != nullptr) return;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) return;
  UniqueFd ours(ends[0]);
  const UniqueFd theirs(ends[1]);
  GObjectRef<GUnixFDList> fds(g_unix_fd_list_new());
  if (g_unix_fd_list_append(fds.get(), theirs.get(), nullptr) < 0) return;
  auto socket = std::make_shared<ReplySocket>();
  socket->fd = std::move(ours);
  socket->watch = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, socket->fd.get(),
      static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_reply_socket,
      new ReplySocketRef(socket), [](gpointer data) { delete static_cast<ReplySocketRef*>(data); });
  g_object_set_data_full(G_OBJECT(page), kReplySocketKey, new ReplySocketRef(socket),
                         [](gpointer data) {
                           auto* ref = static_cast<ReplySocketRef*>(data);
                           close_reply_socket(**ref, false);
                           delete ref;
                         });
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(kReplySocketMessage, nullptr, fds.get());
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  const JSValueRef done(static_cast<JSCValue*>(data));
  GErrorSlot error;
  const GObjectRef<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageReplyType))) {
    return fail(done.get(), error ? error.message() : "no answer from the program");
  }
  guint32 kind = 0;
  GVariant* payload_out = nullptr;
  g_variant_get(parameters, "(u@ay)", &kind, &payload_out);
  const GVariantRef payload(payload_out);
  gsize size = 0;
  const void* bytes = g_variant_get_fixed_array(payload.get(), &size, 1);
  JSCContext* context = jsc_value_get_context(done.get());
  JSValueRef value;
  if (ReplyBufferPool::Lease lease; kind == 1 && (lease = take_reply_buffer(size))) {
    std::memcpy(lease->data(), bytes, size);
    value.reset(pooled_array_buffer(context, std::move(lease), size));
  } else if (kind == 1) {
    const JSValueRef array(jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size));
    gsize length = 0;
    void* target = array ? jsc_value_typed_array_get_data(array.get(), &length) : nullptr;
    if (target != nullptr && length == size && size > 0) std::memcpy(target, bytes, size);
    if (array) value.reset(jsc_value_typed_array_get_buffer(array.get()));
  } else {
    const GBytesRef text(g_bytes_new(bytes, size));
    value.reset(jsc_value_new_string_from_bytes(context, text.get()));
  }
  if (value) {
    finish(done.get(), kind, value.get());
  } else {
    fail(done.get(), "the answer could not be handed to the page");
  }
}

// transport(command, payload, done): `payload` is JSON text or a Uint8Array of raw bytes.
void transport_call(GPtrArray* args, gpointer data) {
  auto* transport = static_cast<DocumentTransport*>(data);
  if (args->len != 3) return;
  auto* command = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  auto* payload = static_cast<JSCValue*>(g_ptr_array_index(args, 1));
  auto* done = static_cast<JSCValue*>(g_ptr_array_index(args, 2));
  if (!jsc_value_is_function(done)) return;
  if (transport->page == nullptr) return fail(done, "the page is gone");

  const GCharPtr command_text(jsc_value_to_string(command));
  const GCharPtr command_utf8(g_utf8_make_valid(command_text ? command_text.get() : "", -1));
  const GCharPtr url_utf8(g_utf8_make_valid(transport->document_url.c_str(), -1));
  // The payload's bytes, borrowed from the page's array or owned here.
  const char* payload_data = "";
  gsize payload_size = 0;
  GCharPtr payload_text;
  gboolean raw = FALSE;
  if (jsc_value_is_typed_array(payload)) {
    payload_data = static_cast<const char*>(jsc_value_typed_array_get_data(payload, &payload_size));
    if (payload_data == nullptr) payload_data = "";
    raw = TRUE;
  } else {
    payload_text.reset(jsc_value_to_string(payload));
    payload_data = payload_text ? payload_text.get() : "";
    payload_size = std::strlen(payload_data);
  }
  // Too large to carry: refused here, so it never crosses to the program, which would refuse it
  // all the same.
  if (payload_size > ql::platform::kMaxPageArgsBytes) {
    return fail(done, ql::platform::oversized_args_text(command_utf8.get()).c_str());
  }
  // Over the page's socket once the shell said hello on it, else as a user message answered by
  // its reply.
  auto* socket_ref =
      static_cast<ReplySocketRef*>(g_object_get_data(G_OBJECT(transport->page), kReplySocketKey));
  const bool over_socket = socket_ref && (*socket_ref)->fd.valid() &&
                           !(*socket_ref)->token.empty() &&
                           std::strlen(command_utf8.get()) <= kMaxCallNameBytes &&
                           std::strlen(url_utf8.get()) <= kMaxCallNameBytes;
  if (over_socket) {
    ReplySocketRef socket = *socket_ref;
    const std::uint64_t call = socket->next_call++;
    const std::string body = ql::platform::gtk::write_call_body(
        command_utf8.get(), url_utf8.get(), kCallMainFrame | (raw ? kCallRaw : 0),
        std::string_view(payload_data, payload_size));
    socket->waiting.emplace(call, JSValueRef(static_cast<JSCValue*>(g_object_ref(done))));
    send_call(socket, call, body);
    return;
  }
  // Floating references, taken by the message.
  void* copy = payload_size ? g_memdup2(payload_data, payload_size) : nullptr;
  GVariant* bytes =
      g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, copy, payload_size, TRUE, g_free, copy);
  GVariant* parameters = g_variant_new("(ssbb@ayst)", command_utf8.get(), url_utf8.get(), TRUE, raw,
                                       bytes, "", static_cast<guint64>(0));
  WebKitUserMessage* message = webkit_user_message_new(kPageCallMessage, parameters);
  webkit_web_page_send_message_to_view(transport->page, message, nullptr, on_reply,
                                       g_object_ref(done));
}

void report_exception(JSCContext* context) {
  if (JSCException* exception = jsc_context_get_exception(context)) {
    const GCharPtr report(jsc_exception_report(exception));
    g_warning("page API script: %s", report.get());
    jsc_context_clear_exception(context);
  }
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (g_page_scripts == nullptr || g_page_scripts[0] == nullptr ||
      !webkit_frame_is_main_frame(frame))
    return;
  const char* uri = webkit_frame_get_uri(frame);
  if (uri == nullptr || g_str_has_prefix(uri, "about:")) return;

  open_reply_socket(page);
  const GObjectRef<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  auto* transport = new DocumentTransport{page, uri};
  g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&transport->page));
  const JSValueRef post(jsc_value_new_function_variadic(context.get(), nullptr,
                                                        G_CALLBACK(transport_call), transport,
                                                        release_transport, G_TYPE_NONE));
  // The core script sees the transport as a parameter, never as a property of the page's window.
  std::string core =
      std::string("(function (") + kTransportName + ") {\n" + g_page_scripts[0] + "\n})";
  const JSValueRef wrapper(
      jsc_context_evaluate(context.get(), core.c_str(), static_cast<gssize>(core.size())));
  if (wrapper && jsc_value_is_function(wrapper.get())) {
    JSValueRef result(
        jsc_value_function_call(wrapper.get(), JSC_TYPE_VALUE, post.get(), G_TYPE_NONE));
  }
  report_exception(context.get());
  for (int i = 1; g_page_scripts[i] != nullptr; ++i) {
    JSValueRef result(jsc_context_evaluate(context.get(), g_page_scripts[i], -1));
    report_exception(context.get());
  }
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING_ARRAY)) return;
  g_page_scripts = g_variant_dup_strv(data, nullptr);
  g_reply_memory = new ReplyMemory(engine_memory);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
