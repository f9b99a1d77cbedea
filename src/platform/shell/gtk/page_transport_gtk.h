// The GTK shell's transport for page calls: a web process extension (web_extension/) runs the
// page API scripts in every top-level document and sends each call to the document's web view as
// a WebKit user message stamped with the document's address and frame; here each such message
// becomes a `PageChannel` message with the caller's identity, and the channel's reply goes back
// as the message's reply.
//
// Threads: main thread, except the reply path, which may start on any thread and is carried to
// the main thread before WebKit is touched.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <string>
#include <vector>

#include "platform/shell/page_channel.h"

namespace ql::platform::gtk {

// The folder of the shell's web process extension: "web-extensions" beside the executable. An
// error when the extension is not there (the page could reach no command without it).
std::expected<std::string, std::string> page_extension_folder();

// Points `context` at the extension in `folder` and hands the extension `page_scripts`, with the
// extension's transport in place of the placeholder. Before the context starts a web process.
void configure_page_transport(WebKitWebContext* context, const std::string& folder,
                              const std::vector<std::string>& page_scripts);

// Hands the page call in `message`, from the web view of the window `window_label`, to `channel`
// and answers it with the channel's reply. False when `message` is no page call.
bool receive_page_call(PageChannel& channel, const std::string& window_label, WebKitUserMessage* message);

}  // namespace ql::platform::gtk
