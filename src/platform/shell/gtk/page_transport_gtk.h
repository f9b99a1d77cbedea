// The GTK shell's transport for page calls: a web process extension (web_extension/) runs the
// page API scripts in every top-level document and sends each call, stamped with the document's
// address and frame, over the page's socket (page_bridge_protocol.h), bound to the window whose
// web view it was handed to, or, before that socket is up, to the document's web view as a WebKit
// user message; here each call becomes a `PageChannel` message with the caller's identity. The
// channel's reply goes back on the page's socket, or, for a user message that names none, as the
// message's reply.
//
// Threads: main thread, except the reply path, which may run on any thread: replies on a socket
// are written from the replying thread; replies to a message are carried to the main thread
// before WebKit is touched.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/page_channel.h"

namespace ql::platform::gtk {

class PageReplySocket;

// The folder of the shell's web process extension: "web-extensions" beside the executable. An
// error when the extension is not there (the page could reach no command without it).
std::expected<std::string, std::string> page_extension_folder();

// Points `context` at the extension in `folder` and hands the extension `page_scripts`, with the
// extension's transport in place of the placeholder. Before the context starts a web process.
void configure_page_transport(WebKitWebContext* context, const std::string& folder,
                              const std::vector<std::string>& page_scripts);

// The shell's side of the page bridge. Made and used on the main thread; `channel` outlives it.
class PageTransport {
 public:
  explicit PageTransport(PageChannel& channel);
  ~PageTransport();
  PageTransport(const PageTransport&) = delete;
  PageTransport& operator=(const PageTransport&) = delete;

  // Takes `message`, from the web view of the window `window_label`: a page call is handed to
  // the channel and answered with its reply; a page's reply socket is kept for that window.
  // False when `message` is none of the page bridge's.
  bool receive(const std::string& window_label, WebKitUserMessage* message);

 private:
  struct Socket {
    std::shared_ptr<PageReplySocket> socket;
    std::string window_label;  // the window whose page handed it over
    guint watch = 0;           // notices the page's end closing
    std::uint64_t serial = 0;  // larger for newer sockets
    std::string inbox;         // call records read in part
  };
  struct WatchData;

  void adopt_socket(const std::string& window_label, WebKitUserMessage* message);
  static gboolean on_socket_event(gint fd, GIOCondition condition, gpointer data);
  void forget_socket(const std::string& token);
  // Reads what the page wrote on `token`'s socket and dispatches each whole call record. False
  // when the socket ended or broke the protocol.
  bool read_calls(const std::string& token);
  bool receive_call(const std::string& window_label, WebKitUserMessage* message);

  PageChannel& channel_;
  std::map<std::string, Socket> sockets_;  // by token; main thread
  std::uint64_t next_serial_ = 0;          // main thread
};

}  // namespace ql::platform::gtk
