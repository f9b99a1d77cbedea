// One call of a page to a native command, as the shell hands it to the program's command handler.
//
// The shell builds a `PageCall` on the main thread after its access check let the call through.
// The handler owns it from then on and may move it to any thread; `respond` delivers exactly one
// reply (a second reply is ignored) and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"

namespace ql::platform {

class Shell;

using Bytes = std::vector<std::uint8_t>;

// The page URL the shell reports for one of the program's embedded pages.
inline constexpr std::string_view kEmbeddedPageUrl = "embedded page";

// The one text every refused page call gets, whoever refuses it.
inline std::string acl_refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

// A JSON value (the text of one value), raw bytes, or a rejection carrying a JSON value.
struct Reply {
  enum class Kind { kJson, kBytes, kReject };
  Kind kind = Kind::kJson;
  common::Json json;  // kJson and kReject
  Bytes bytes;        // kBytes

  static Reply json_value(common::Json value) { return {Kind::kJson, std::move(value), {}}; }
  static Reply raw(Bytes bytes) { return {Kind::kBytes, nullptr, std::move(bytes)}; }
  static Reply reject(std::string text) { return {Kind::kReject, common::Json(std::move(text)), {}}; }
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

struct PageCall {
  std::string command;
  std::variant<common::Json, Bytes> payload;
  std::string window_label;  // the calling web view's window
  std::string page_url;      // the calling page, or "embedded page"
  std::shared_ptr<Shell> app;
  Responder responder;
};

}  // namespace ql::platform
