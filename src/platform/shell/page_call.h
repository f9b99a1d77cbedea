// One call of a page to a native command, as the shell hands it to the program's command handler.
//
// The shell's page channel builds a `PageCall` on the main thread after its access check let
// the call through and its arguments were decoded.
// The handler owns it from then on and may move it to any thread; `respond` delivers exactly one
// reply (a second reply is ignored) and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"

namespace ql::platform {

class Shell;

using Bytes = std::vector<std::uint8_t>;

// The program's embedded pages are served at "ql://localhost/<file>", one address for each file
// of the embedded asset table and nothing else under that scheme.
inline constexpr std::string_view kEmbeddedPageScheme = "ql";
inline constexpr std::string_view kEmbeddedPageHost = "localhost";

// The one text every refused page call gets, whoever refuses it.
inline std::string acl_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// The raw bytes of a reply: pieces that go to the page one after another, as one buffer. Each
// piece stays valid while its owner lives, so a buffer that others share (a published frame)
// goes out as it is, without a copy. Nothing changes a piece once it is here.
class ReplyBytes {
 public:
  struct Piece {
    std::shared_ptr<const void> owner;
    std::span<const std::uint8_t> bytes;
  };

  ReplyBytes() = default;
  explicit ReplyBytes(Bytes bytes) { append(std::move(bytes)); }

  // Appends `bytes`, owned from now on.
  void append(Bytes bytes) {
    if (bytes.empty()) return;
    auto owned = std::make_shared<const Bytes>(std::move(bytes));
    append(owned, *owned);
  }
  // Appends `bytes`, which must stay unchanged while `owner` lives.
  void append(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    size_ += bytes.size();
    pieces_.push_back({std::move(owner), bytes});
  }

  std::size_t size() const { return size_; }
  const std::vector<Piece>& pieces() const { return pieces_; }
  // The pieces in one buffer of their own (a copy), for transports that cannot send pieces.
  Bytes flatten() const {
    Bytes out;
    out.reserve(size_);
    for (const Piece& p : pieces_) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    return out;
  }

 private:
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

// A JSON value (the text of one value), raw bytes, or a rejection carrying a JSON value.
struct Reply {
  enum class Kind { kJson, kBytes, kReject };
  Kind kind = Kind::kJson;
  common::Json json;  // kJson and kReject
  ReplyBytes bytes;   // kBytes

  static Reply json_value(common::Json value) { return {Kind::kJson, std::move(value), {}}; }
  static Reply raw(Bytes bytes) { return {Kind::kBytes, nullptr, ReplyBytes(std::move(bytes))}; }
  static Reply raw(ReplyBytes bytes) { return {Kind::kBytes, nullptr, std::move(bytes)}; }
  static Reply reject(std::string text) {
    return {Kind::kReject, common::Json(std::move(text)), {}};
  }
};

class Responder {
 public:
  explicit Responder(std::function<void(Reply)> deliver)
      : state_(std::make_shared<State>(std::move(deliver))) {}

  // Delivers `reply` unless a reply was already delivered.
  void respond(Reply reply) const {
    std::function<void(Reply)> deliver;
    {
      std::lock_guard g(state_->lock);
      if (!state_->deliver) return;
      deliver = std::move(state_->deliver);
      state_->deliver = nullptr;
    }
    deliver(std::move(reply));
  }

 private:
  struct State {
    explicit State(std::function<void(Reply)> d) : deliver(std::move(d)) {}
    std::mutex lock;
    std::function<void(Reply)> deliver;  // Guarded by lock; empty once used.
  };
  std::shared_ptr<State> state_;
};

// Facts about the document that made a page call. The engine's trusted side reports them with
// every call; nothing the page's script does can change them.
struct CallerIdentity {
  std::string window_label;         // the window whose web view holds the document
  bool top_level_document = false;  // false for a document in a frame
  std::string document_url;         // the address of the document that committed
  bool engine_error_page = false;   // the engine's own page for a failed load
};

// What the page-access check sees of a caller: its window, and whether its document is one of
// the program's embedded pages or else its address.
struct PageCaller {
  std::string_view window_label;
  bool embedded_page = false;
  std::string_view document_url;
};

struct PageCall {
  std::string command;
  std::variant<common::Json, Bytes> payload;
  CallerIdentity caller;
  std::shared_ptr<Shell> app;
  Responder responder;
};

}  // namespace ql::platform
