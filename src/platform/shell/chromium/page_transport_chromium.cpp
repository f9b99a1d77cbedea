#include "platform/shell/chromium/page_transport_chromium.h"

#include <glib.h>

#include <algorithm>

#include "common/random_hex.h"
#include "common/url.h"
#include "platform/shell/chromium/request_policy_chromium.h"

namespace ql::platform::chromium {

namespace {

using common::Json;

// The kind of `__qlReply` that names an address to fetch.
constexpr int kFetchReply = 3;
// The most answer bytes (as Base64) a window keeps for its page to fetch; beyond it the oldest
// are dropped. A page fetches each at once, but one that cannot (its content security policy
// forbids its own origin) must not make them pile up.
constexpr std::size_t kMaxWaitingBytes = 256 * 1024 * 1024;

}  // namespace

std::string base64(const std::vector<std::uint8_t>& bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

PageRequest PageMessage::request() const {
  if (const auto* bytes = std::get_if<Bytes>(&payload)) return PageRequest(command, *bytes);
  return PageRequest(command, std::get<std::string_view>(payload));
}

std::optional<PageMessage> parse_page_message(std::string_view text) {
  // [id, command, raw], a line break, the payload; or [id, command, raw, size] and the line break
  // alone: anything else did not come from the transport.
  const std::size_t split = text.find('\n');
  if (split == std::string_view::npos) return std::nullopt;
  Json header = Json::parse(text.substr(0, split), nullptr, false);
  if (!header.is_array() || header.size() < 3 || header.size() > 4 ||
      !header[0].is_number_integer() || !header[1].is_string() || !header[2].is_number_integer()) {
    return std::nullopt;
  }
  PageMessage message;
  message.id = header[0].get<std::int64_t>();
  message.command = header[1].get<std::string>();
  const std::string_view payload = text.substr(split + 1);
  if (header.size() == 4) {
    if (!header[3].is_number_unsigned() || !payload.empty()) return std::nullopt;
    message.offered_size = header[3].get<std::size_t>();
    message.payload = payload;
    return message;
  }
  if (header[2].get<std::int64_t>() != 0) {
    gsize size = 0;
    guchar* decoded = g_base64_decode(std::string(payload).c_str(), &size);
    message.payload = Bytes(decoded, decoded + size);
    g_free(decoded);
  } else {
    message.payload = payload;
  }
  return message;
}

ReplyValue reply_value(EncodedReply reply) {
  const bool bytes = reply.kind == EncodedReply::Kind::kBytes;
  return ReplyValue{static_cast<int>(reply.kind), bytes,
                    bytes ? base64(reply.bytes.flatten()) : std::move(reply.text)};
}

std::string reply_script(std::int64_t id, const ReplyValue& value,
                         const std::optional<std::string>& address) {
  std::string script = "window.__qlReply&&__qlReply(" + std::to_string(id) + ",";
  if (address) {
    script += std::to_string(kFetchReply) + "," + common::json_quote(*address) + ")";
  } else {
    script += std::to_string(value.kind) + "," + common::json_quote(value.value) + ")";
  }
  return script;
}

std::string go_script(std::int64_t id) {
  return "window.__qlGo&&__qlGo(" + std::to_string(id) + ")";
}

bool is_bytes_request(const std::string& url) {
  auto parsed = common::url_parse(url);
  return parsed && parsed->path.starts_with(kBytesPath);
}

std::optional<std::string> ByteReplies::keep(const std::string& committed_url,
                                             std::string& base64) {
  auto origin = origin_of(committed_url);
  if (!origin) return std::nullopt;
  while (!order_.empty() && size_ + base64.size() > kMaxWaitingBytes) {
    forget(std::string(order_.front()));  // a copy: the entry goes
  }
  // From the kernel's generator: an answer's address must not follow from the ones a page saw.
  auto made = common::random_hex(16);
  if (!made) return std::nullopt;
  std::string token = std::move(*made);
  size_ += base64.size();
  waiting_[token] = std::move(base64);
  order_.push_back(token);
  return *origin + std::string(kBytesPath) + token;
}

Json ByteReplies::answer(const Json& params, const std::string& top_frame_id,
                         const std::string& committed_url) {
  const std::string id = params.value("requestId", std::string());
  const std::string url = params["request"].value("url", std::string());
  auto parsed = common::url_parse(url);
  // Only for a fetch of the top-level document, once, at the address of the document's origin
  // that the answer named.
  const std::string token = parsed ? parsed->path.substr(kBytesPath.size()) : std::string();
  auto it = waiting_.find(token);
  const bool ours =
      parsed && it != waiting_.end() && params.value("frameId", std::string()) == top_frame_id &&
      is_fetch(params.value("resourceType", std::string())) &&
      origin_of(url) == origin_of(committed_url) && !parsed->query && !parsed->fragment;
  if (!ours) return {{"requestId", id}, {"responseCode", 404}};
  const Json headers =
      Json::array({{{"name", "Content-Type"}, {"value", "application/octet-stream"}},
                   {{"name", "Cache-Control"}, {"value", "no-store"}}});
  std::string body = std::move(it->second);
  size_ -= body.size();
  waiting_.erase(it);
  std::erase(order_, token);
  return {{"requestId", id},
          {"responseCode", 200},
          {"responseHeaders", headers},
          {"body", std::move(body)}};
}

void ByteReplies::clear() {
  waiting_.clear();
  order_.clear();
  size_ = 0;
}

void ByteReplies::forget(const std::string& token) {
  auto it = waiting_.find(token);
  if (it == waiting_.end()) return;
  size_ -= it->second.size();
  waiting_.erase(it);
  std::erase(order_, token);
}

}  // namespace ql::platform::chromium
