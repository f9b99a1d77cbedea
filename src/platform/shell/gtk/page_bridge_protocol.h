// What the shell's web process extension and the shell's window say to each other about page
// calls. Plain constants and the reply record layout, included by both sides.
//
// Calls go from a page to its web view as WebKit user messages, so WebKit itself tells which
// view (window) a call came from. Replies go back over a socket of the page's own: the
// extension makes a socket pair for each web page and hands one end to the view in a user
// message; the shell answers on it with a hello record carrying a token that it made up, and
// from then on each call names that token and a call number, and its reply comes as a record
// on the socket. Bytes cross the socket once, straight from the shell's buffers into the page's
// ArrayBuffer; WebKit's own messages would copy them through shared memory made for each
// message. Until the hello arrives, or after the socket closed, a call is answered as the reply
// of its user message instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ql::platform::gtk {

// A page call, from a page to its web view: (command, document address, whether the document is
// its page's main frame, whether the payload is raw bytes, the payload: the JSON text of the
// arguments or the raw bytes, the reply token or "" for a reply to this message, the call
// number). A reply to the message carries (the `EncodedReply` kind, its text or bytes).
inline constexpr const char* kPageCallMessage = "ql-page-call";
inline constexpr const char* kPageCallType = "(ssbbayst)";
inline constexpr const char* kPageReplyType = "(uay)";

// A page's reply socket, from the page to its web view: no parameters, the socket as the one
// file descriptor of the message.
inline constexpr const char* kReplySocketMessage = "ql-page-replies";

// One record on a reply socket: a header, then `length` bytes. A reply's `kind` is its
// `EncodedReply` kind and its bytes are the reply's text or bytes; the hello record has call
// number 0, kind `kHelloKind`, and the token as its bytes.
struct ReplyRecordHeader {
  std::uint64_t call = 0;
  std::uint32_t kind = 0;
  std::uint32_t length = 0;
};
inline constexpr std::size_t kReplyHeaderBytes = 16;
inline constexpr std::uint32_t kHelloKind = 0xFFFF'FFFF;
// A token is this many bytes of text.
inline constexpr std::size_t kReplyTokenBytes = 32;

// The header as it travels: every field little-endian.
inline void write_reply_header(const ReplyRecordHeader& h, unsigned char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(h.call >> (8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<unsigned char>(h.kind >> (8 * i));
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<unsigned char>(h.length >> (8 * i));
}

inline ReplyRecordHeader read_reply_header(const unsigned char* in) {
  ReplyRecordHeader h;
  for (int i = 7; i >= 0; --i) h.call = (h.call << 8) | in[i];
  for (int i = 3; i >= 0; --i) h.kind = (h.kind << 8) | in[8 + i];
  for (int i = 3; i >= 0; --i) h.length = (h.length << 8) | in[12 + i];
  return h;
}

// The name the page API scripts use for the transport function the extension hands them.
inline constexpr const char* kTransportName = "transport";

// The extension's file in the program's web extension folder.
inline constexpr const char* kExtensionFile = "libquillory-page-bridge.so";

}  // namespace ql::platform::gtk
