#include "platform/shell/gtk/page_transport_gtk.h"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/random_hex.h"
#include "platform/shell/gio/main_thread.h"
#include "platform/shell/gtk/page_bridge_protocol.h"
#include "platform/shell/gtk/page_reply_socket.h"

namespace ql::platform::gtk {

namespace {

// A window keeps at most this many reply sockets (one for each of its pages in a web process
// that still lives); a newer one makes the oldest go.
constexpr std::size_t kMaxSocketsPerWindow = 8;

// A reply to a message, waiting for the main thread, where WebKit may be called.
struct PendingReply {
  gio::GObjectRef<WebKitUserMessage> message;  // released after the reply
  EncodedReply reply;
  gio::MainContextHandover handover;
};

gboolean send_message_reply(gpointer data) {
  auto* pending = static_cast<PendingReply*>(data);
  pending->handover.receive();
  // The bytes go into the GVariant in one piece; the variant frees them.
  auto* owned = new Bytes(pending->reply.kind == EncodedReply::Kind::kBytes
                              ? pending->reply.bytes.flatten()
                              : Bytes(pending->reply.text.begin(), pending->reply.text.end()));
  GVariant* payload = g_variant_new_from_data(
      G_VARIANT_TYPE_BYTESTRING, owned->data(), owned->size(), TRUE,
      [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  GVariant* parameters =
      g_variant_new("(u@ay)", static_cast<guint32>(pending->reply.kind), payload);
  webkit_user_message_send_reply(pending->message.get(),
                                 webkit_user_message_new(kPageCallMessage, parameters));
  return G_SOURCE_REMOVE;
}

void release_pending(gpointer data) { delete static_cast<PendingReply*>(data); }

PageChannel::ReplySink message_reply(WebKitUserMessage* message) {
  g_object_ref(message);
  return [message](EncodedReply r) {
    auto* pending = new PendingReply{gio::GObjectRef<WebKitUserMessage>(message), std::move(r), {}};
    pending->handover.send();
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, send_message_reply, pending,
                               release_pending);
  };
}

// A stream socket of the local machine: what the extension hands over, and nothing else.
bool is_local_stream_socket(int fd) {
  struct stat info {};
  int type = 0, domain = 0;
  socklen_t size = sizeof type;
  if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return false;
  size = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

}  // namespace

// What a socket's watch needs to find its socket again.
struct PageTransport::WatchData {
  PageTransport* transport;
  std::string token;
};

std::expected<std::string, std::string> page_extension_folder() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("cannot find the program's folder: " + error.message());
  const std::filesystem::path folder = exe.parent_path() / "web-extensions";
  if (!std::filesystem::is_regular_file(folder / kExtensionFile, error)) {
    return std::unexpected("the page bridge is missing: " + (folder / kExtensionFile).string());
  }
  return folder.string();
}

void configure_page_transport(WebKitWebContext* context, const std::string& folder,
                              const std::vector<std::string>& page_scripts) {
  const std::vector<std::string> scripts = instantiate_page_scripts(page_scripts, kTransportName);
  std::vector<const char*> texts;
  for (const std::string& s : scripts) texts.push_back(s.c_str());
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_strv(texts.data(), static_cast<gssize>(texts.size())));
}

PageTransport::PageTransport(PageChannel& channel) : channel_(channel) {}

PageTransport::~PageTransport() {
  for (auto& [token, entry] : sockets_) {
    g_source_remove(entry.watch);
    entry.socket->close();
  }
}

bool PageTransport::receive(const std::string& window_label, WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr) return false;
  if (std::strcmp(name, kReplySocketMessage) == 0) {
    adopt_socket(window_label, message);
    return true;
  }
  if (std::strcmp(name, kPageCallMessage) == 0) return receive_call(window_label, message);
  return false;
}

void PageTransport::adopt_socket(const std::string& window_label, WebKitUserMessage* message) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1) return;
  const int fd = g_unix_fd_list_get(fds, 0, nullptr);
  if (fd < 0) return;
  auto token = common::random_hex(kReplyTokenBytes / 2);
  if (!is_local_stream_socket(fd) || !token) {
    close(fd);
    return;
  }

  // The oldest socket of the window goes when it has too many.
  std::size_t count = 0;
  std::string oldest;
  std::uint64_t oldest_serial = 0;
  for (const auto& [t, entry] : sockets_) {
    if (entry.window_label != window_label) continue;
    if (count++ == 0 || entry.serial < oldest_serial) {
      oldest = t;
      oldest_serial = entry.serial;
    }
  }
  if (count >= kMaxSocketsPerWindow) forget_socket(oldest);

  Socket entry{PageReplySocket::adopt(fd), window_label, 0, next_serial_++};
  entry.watch = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd,
                                   static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   on_socket_event, new WatchData{this, *token},
                                   [](gpointer data) { delete static_cast<WatchData*>(data); });
  entry.socket->send_hello(*token);
  sockets_.emplace(*token, std::move(entry));
}

gboolean PageTransport::on_socket_event(gint, GIOCondition, gpointer data) {
  auto* watch = static_cast<WatchData*>(data);
  if (watch->transport->read_calls(watch->token)) return G_SOURCE_CONTINUE;
  const std::string token = watch->token;
  watch->transport->forget_socket(token);  // removes this watch
  return G_SOURCE_REMOVE;
}

bool PageTransport::read_calls(const std::string& token) {
  auto it = sockets_.find(token);
  if (it == sockets_.end()) return false;
  const int fd = it->second.socket->fd();
  // Whatever has arrived, but never more than one largest record at a time.
  constexpr std::size_t kLargest = kReplyHeaderBytes + kMaxCallOverheadBytes + kMaxPageArgsBytes;
  for (;;) {
    std::string& inbox = it->second.inbox;
    const std::size_t had = inbox.size();
    const std::size_t room = std::min<std::size_t>(64 * 1024, kLargest - had);
    if (room == 0) break;
    inbox.resize(had + room);
    const ssize_t n = recv(fd, inbox.data() + had, room, MSG_DONTWAIT);
    inbox.resize(had + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return false;  // the page's end closed, or the socket failed
    if (static_cast<std::size_t>(n) < room) break;
  }
  // Each whole record, in order. A call may end this socket (or the transport's table may
  // change under it), so the socket is looked up again after each.
  std::size_t used = 0;
  for (;;) {
    it = sockets_.find(token);
    if (it == sockets_.end()) return false;
    std::string& inbox = it->second.inbox;
    if (inbox.size() - used < kReplyHeaderBytes) break;
    const ReplyRecordHeader h =
        read_reply_header(reinterpret_cast<const unsigned char*>(inbox.data() + used));
    if (h.kind != kCallKind || h.call == 0 ||
        h.length > kMaxCallOverheadBytes + kMaxPageArgsBytes) {
      return false;
    }
    if (inbox.size() - used - kReplyHeaderBytes < h.length) break;
    const std::string body = inbox.substr(used + kReplyHeaderBytes, h.length);
    used += kReplyHeaderBytes + h.length;
    auto call = read_call_body(body);
    if (!call) return false;
    auto socket = it->second.socket;
    const std::string window_label = it->second.window_label;
    PageRequest request(call->command, call->payload);
    request.raw = call->raw;
    CallerIdentity caller{window_label, call->main_frame, std::string(call->document_url), false};
    channel_.receive(std::move(caller), request, [socket, number = h.call](EncodedReply r) {
      socket->send(number, std::move(r));
    });
  }
  it = sockets_.find(token);
  if (it == sockets_.end()) return false;
  it->second.inbox.erase(0, used);
  return true;
}

void PageTransport::forget_socket(const std::string& token) {
  auto it = sockets_.find(token);
  if (it == sockets_.end()) return;
  Socket entry = std::move(it->second);
  sockets_.erase(it);
  g_source_remove(entry.watch);
  entry.socket->close();
}

bool PageTransport::receive_call(const std::string& window_label, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPageCallType))) {
    // Not from the extension's code; answered, never dispatched.
    message_reply(message)(encode_reply(Reply::reject("malformed page call")));
    return true;
  }
  const char* command = nullptr;
  const char* document_url = nullptr;
  gboolean main_frame = FALSE;
  gboolean raw = FALSE;
  GVariant* payload = nullptr;
  const char* token = nullptr;
  guint64 call = 0;
  g_variant_get(parameters, "(&s&sbb@ay&st)", &command, &document_url, &main_frame, &raw, &payload,
                &token, &call);
  gio::GVariantRef owned_payload(payload);

  PageChannel::ReplySink reply;
  if (*token == '\0') {
    reply = message_reply(message);
  } else {
    // Only the window whose page handed the socket over is answered on it; a call that names
    // another window's socket, or one that is gone, gets no answer (its page was told the
    // socket closed).
    auto it = sockets_.find(token);
    if (it == sockets_.end() || it->second.window_label != window_label) return true;
    reply = [socket = it->second.socket, call](EncodedReply r) {
      socket->send(call, std::move(r));
    };
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(payload, &size, 1));
  PageRequest request(command, std::string_view(size ? data : "", size));
  request.raw = raw != FALSE;
  // WebKit's own error pages never appear in this shell (each window shows its own error page at
  // about:blank instead), so no call comes from one.
  CallerIdentity caller{window_label, main_frame != FALSE, document_url, false};
  channel_.receive(std::move(caller), request, std::move(reply));
  return true;
}

}  // namespace ql::platform::gtk
