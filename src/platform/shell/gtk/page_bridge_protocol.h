// What the shell's web process extension and the shell's window say to each other about page
// calls: WebKit user messages, their names and the types of their parameters. Plain constants,
// included by both sides.
#pragma once

namespace ql::platform::gtk {

// A page call, from a page to its web view: (command, document address, whether the document is
// its page's main frame, whether the payload is raw bytes, the payload: the JSON text of the
// arguments or the raw bytes). The reply carries (the `EncodedReply` kind, its text or bytes).
inline constexpr const char* kPageCallMessage = "ql-page-call";
inline constexpr const char* kPageCallType = "(ssbbay)";
inline constexpr const char* kPageReplyType = "(uay)";

// The name the page API scripts use for the transport function the extension hands them.
inline constexpr const char* kTransportName = "transport";

// The extension's file in the program's web extension folder.
inline constexpr const char* kExtensionFile = "libquillory-page-bridge.so";

}  // namespace ql::platform::gtk
