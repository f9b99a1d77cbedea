// The page API's transport on the browser: reading the messages a page sends through its binding
// (`transport_script` in page_scripts_chromium.h), writing the scripts that hand answers back, and
// the byte answers a top-level document fetches from its own origin.
//
// Byte answers are kept in memory under a 128-bit single-use token from the kernel's generator;
// the page API fetches `<origin>/__ql_bytes/<token>`, which the window's request interception
// answers from here: only for a fetch of that window's top frame in the committed origin, once.
// Replays and guessed tokens get 404 and nothing reaches the network.
//
// Plain functions: any thread. `ByteReplies`: the owning window's thread (the shell's main
// thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "platform/shell/page_channel.h"

namespace ql::platform::chromium {

// Byte answers wait under this path of the calling page's origin, each under a token of its own.
inline constexpr std::string_view kBytesPath = "/__ql_bytes/";

// `bytes` as Base64, as the browser takes bodies and the page API raw arguments.
std::string base64(const std::vector<std::uint8_t>& bytes);

// One message of the transport: a JSON header [id, command, raw], a line break, and the payload
// as it is (raw bytes as Base64); or the offer of a large one, [id, command, raw, size] and the
// line break alone, which the shell answers with a refusal or with `go_script`.
struct PageMessage {
  std::int64_t id = 0;
  std::string command;
  std::variant<std::string_view, Bytes> payload;  // the text refers to the message
  std::optional<std::size_t> offered_size;        // an offer: the size of its arguments
  PageRequest request() const;
};

// The message in `text`, or nothing when it did not come from the transport.
std::optional<PageMessage> parse_page_message(std::string_view text);

// `reply` as `__qlReply` takes it: its kind and its text (bytes as Base64).
struct ReplyValue {
  int kind = 0;
  bool bytes = false;
  std::string value;
};
ReplyValue reply_value(EncodedReply reply);

// The script that gives the document answer `id`: `value` as it is, or (`address` set) the
// address of the bytes to fetch.
std::string reply_script(std::int64_t id, const ReplyValue& value,
                         const std::optional<std::string>& address);

// The script that has the document send the message it offered as `id`.
std::string go_script(std::int64_t id);

// A paused request of a window's page whose path lies under `kBytesPath`.
bool is_bytes_request(const std::string& url);

class ByteReplies {
 public:
  // Takes `base64` (an answer's bytes) to keep for the top-level document at `committed_url` to
  // fetch once; the address to fetch, or nothing (and `base64` untouched) when the document has
  // no http(s) origin to serve it under.
  std::optional<std::string> keep(const std::string& committed_url, std::string& base64);
  // The parameters of `Fetch.fulfillRequest` for the paused request `params` (a byte request):
  // the bytes when the top frame `top_frame_id`, at `committed_url`, fetches a waiting token,
  // else 404. A served token is forgotten.
  common::Json answer(const common::Json& params, const std::string& top_frame_id,
                      const std::string& committed_url);
  // A new top-level document: nothing waits for it.
  void clear();

 private:
  void forget(const std::string& token);

  // Not yet fetched, by token, oldest first.
  std::map<std::string, std::string> waiting_;
  std::deque<std::string> order_;
  std::size_t size_ = 0;
};

}  // namespace ql::platform::chromium
