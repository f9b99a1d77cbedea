// What the shell's web process extension and the shell's window say to each other about page
// calls. Plain constants and the reply record layout, included by both sides.
//
// Each web page has a socket of its own: the extension makes a socket pair and hands one end to
// the page's web view in a WebKit user message, so WebKit itself tells which view (window) the
// socket belongs to, and the shell binds it to that window. The shell says hello on it (a
// record carrying a token that it made up); from then on each call goes over the socket as a
// call record with a call number, and its reply comes back as a record with that number. Bytes
// cross the socket once, straight from the shell's buffers into the page's ArrayBuffer; WebKit's
// own messages would copy them through shared memory made for each message and wake more
// threads on both sides. Until the hello arrives, or after the socket closed, a call goes as a
// WebKit user message and is answered as that message's reply; a user message that names a
// token and a call number is answered on that token's socket instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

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

// A call record, from the page to the shell: call number (never 0), `kCallKind`, and as its
// bytes: the command's length (4 bytes), the command, the document address's length (4 bytes),
// the address, a flags byte (`kCallMainFrame`, `kCallRaw`), then the payload (the JSON text of
// the arguments, or the raw bytes). The command and address are UTF-8.
inline constexpr std::uint32_t kCallKind = 0xFFFF'FFFE;
inline constexpr unsigned char kCallMainFrame = 1;
inline constexpr unsigned char kCallRaw = 2;
// The bytes of a call record besides its payload, at most: two lengths, a flags byte, and a
// command and an address of at most this many bytes each.
inline constexpr std::size_t kMaxCallNameBytes = 64 * 1024;
inline constexpr std::size_t kMaxCallOverheadBytes = 4 + 4 + 1 + 2 * kMaxCallNameBytes;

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

// The parts of a call record's bytes, pointing into them.
struct CallRecord {
  std::string_view command;
  std::string_view document_url;
  bool main_frame = false;
  bool raw = false;
  std::string_view payload;
};

inline void append_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A call record's bytes (without its header).
inline std::string write_call_body(std::string_view command, std::string_view document_url,
                                   unsigned char flags, std::string_view payload) {
  std::string out;
  out.reserve(9 + command.size() + document_url.size() + payload.size());
  append_u32(out, static_cast<std::uint32_t>(command.size()));
  out.append(command);
  append_u32(out, static_cast<std::uint32_t>(document_url.size()));
  out.append(document_url);
  out.push_back(static_cast<char>(flags));
  out.append(payload);
  return out;
}

// The parts of `body`; nothing when it is not a call record's bytes.
inline std::optional<CallRecord> read_call_body(std::string_view body) {
  CallRecord call;
  auto take = [&body](std::string_view& out) {
    if (body.size() < 4) return false;
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(body[i]);
    body.remove_prefix(4);
    if (n > kMaxCallNameBytes || body.size() < n) return false;
    out = body.substr(0, n);
    body.remove_prefix(n);
    return true;
  };
  if (!take(call.command) || !take(call.document_url) || body.empty()) return std::nullopt;
  const auto flags = static_cast<unsigned char>(body[0]);
  call.main_frame = (flags & kCallMainFrame) != 0;
  call.raw = (flags & kCallRaw) != 0;
  call.payload = body.substr(1);
  return call;
}

// The name the page API scripts use for the transport function the extension hands them.
inline constexpr const char* kTransportName = "transport";

// The extension's file in the program's web extension folder.
inline constexpr const char* kExtensionFile = "libquillory-page-bridge.so";

}  // namespace ql::platform::gtk
