/*
 * Reads a page call's keyed arguments into targets the caller supplies, one chained call per
 * parameter, and keeps the first failure as the text the page is rejected with. Each reader checks
 * `error_` first, so after one failure the later reads return at once and leave their targets
 * untouched. `read_or_reject` then answers the call with that stored text. Keys are found through
 * `lookup`, integers are checked by `read_unsigned`, and every keyed message is framed by
 * `arg_error` with the key and the call's command name.
 */
#include "platform/shell/command_args.h"

#include <limits>

namespace ql::platform {

namespace {

// Frames every keyed rejection: for key `id` on command `open` the text starts "invalid args `id`
// for command `open`: ", and the reason follows.
std::string arg_error(std::string_view command, std::string_view key, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + reason;
}

// Returns null both for a missing key and for any payload that is not a JSON object (raw bytes, or
// a JSON array or scalar), so callers cannot tell these apart. The pointer points into the call's
// payload.
const common::Json* lookup(const PageCall& call, std::string_view key) {
  const auto* json = std::get_if<common::Json>(&call.payload);
  if (json == nullptr || !json->is_object()) return nullptr;
  auto it = json->find(std::string(key));
  return it == json->end() ? nullptr : &*it;
}

// The reason repeats the command and the key, so the full text names each of them twice.
std::string missing(std::string_view command, std::string_view key) {
  return arg_error(command, key,
                   "command " + std::string(command) + " missing required key " + std::string(key));
}

// Describes the offending value in type errors. Scalars are quoted with their JSON text and
// containers are named only by kind; both integer representations print as "integer".
std::string found(const common::Json& value) {
  switch (value.type()) {
    case common::Json::value_t::null:
      return "null";
    case common::Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case common::Json::value_t::string:
      return "string " + common::to_json_text(value);
    case common::Json::value_t::number_integer:
      return "integer `" + value.dump() + "`";
    case common::Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case common::Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case common::Json::value_t::array:
      return "a sequence";
    case common::Json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

// Accepts a JSON integer in 0..max from either of the library's two integer representations. Other
// kinds get a type error, and an integer out of range gets a value error. With max 255, the values
// 300 and -1 both give "invalid value", while 3.0 gives an invalid-type text naming a floating
// point.
std::expected<std::uint64_t, std::string> read_unsigned(const common::Json& value,
                                                        std::uint64_t max, const char* expected) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= max) return v;
    return std::unexpected("invalid value: integer `" + value.dump() + "`, expected " + expected);
  }
  // The sign is checked before the cast, because casting -1 first would wrap to 2^64-1, and that
  // passes when max is the u64 maximum.
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
    return std::unexpected("invalid value: integer `" + value.dump() + "`, expected " + expected);
  }
  return std::unexpected("invalid type: " + found(value) + ", expected " + expected);
}

}  // namespace

// A missing key and a non-string value both set the error; `out` is assigned only on success.
CommandArgs& CommandArgs::string(std::string_view key, std::string& out) {
  if (error_) return *this;
  const std::string_view command = call_.command;
  const common::Json* value = lookup(call_, key);
  if (value == nullptr) {
    error_ = missing(command, key);
  } else if (!value->is_string()) {
    error_ = arg_error(command, key, "invalid type: " + found(*value) + ", expected a string");
  } else {
    out = value->get<std::string>();
  }
  return *this;
}

// The result is empty whenever the error is set, whether earlier or here, and the caller then
// leaves its target as it is.
std::optional<std::uint64_t> CommandArgs::number(std::string_view key, std::uint64_t max,
                                                 const char* expected) {
  if (error_) return std::nullopt;
  const std::string_view command = call_.command;
  const common::Json* value = lookup(call_, key);
  if (value == nullptr) {
    error_ = missing(command, key);
    return std::nullopt;
  }
  auto v = read_unsigned(*value, max, expected);
  if (!v) {
    error_ = arg_error(command, key, v.error());
    return std::nullopt;
  }
  return *v;
}

CommandArgs& CommandArgs::u32(std::string_view key, std::uint32_t& out) {
  if (auto v = number(key, std::numeric_limits<std::uint32_t>::max(), "u32")) {
    // The narrowing cast cannot truncate, because `number` has already capped the value at the u32
    // maximum.
    out = static_cast<std::uint32_t>(*v);
  }
  return *this;
}

CommandArgs& CommandArgs::u64(std::string_view key, std::uint64_t& out) {
  if (auto v = number(key, std::numeric_limits<std::uint64_t>::max(), "u64")) out = *v;
  return *this;
}

// In this reader an absent key or a JSON null is not an error: it resets `out` to empty. Raw bytes
// are rejected first, because `lookup` returns null for them and the key would otherwise count as
// absent.
CommandArgs& CommandArgs::u8(std::string_view key, std::optional<std::uint8_t>& out) {
  if (error_) return *this;
  const std::string_view command = call_.command;
  if (std::holds_alternative<Bytes>(call_.payload)) {
    error_ = arg_error(command, key, "raw bytes carry no keys");
    return *this;
  }
  const common::Json* value = lookup(call_, key);
  if (value == nullptr || value->is_null()) {
    out = std::nullopt;
    return *this;
  }
  auto v = read_unsigned(*value, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!v) {
    error_ = arg_error(command, key, v.error());
  } else {
    out = static_cast<std::uint8_t>(*v);
  }
  return *this;
}

// Const, because it only sends the stored text through the call's responder and changes nothing
// here.
bool CommandArgs::read_or_reject() const {
  if (!error_) return true;
  call_.responder.respond(Reply::reject(*error_));
  return false;
}

// Used by the `state` template when the call has no app or the app holds no state of the requested
// type.
std::string CommandArgs::state_error_text(std::string_view name) const {
  return "state not managed for field `" + std::string(name) + "` on command `" + call_.command +
         "`. You must call `.manage()` before using this command";
}

}  // namespace ql::platform
