#include "platform/shell/command_args.h"

#include <limits>

namespace ql::platform {

namespace {

std::string arg_error(std::string_view command, std::string_view key, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + reason;
}

const common::Json* lookup(const PageCall& call, std::string_view key) {
  const auto* json = std::get_if<common::Json>(&call.payload);
  if (json == nullptr || !json->is_object()) return nullptr;
  auto it = json->find(std::string(key));
  return it == json->end() ? nullptr : &*it;
}

std::string missing(std::string_view command, std::string_view key) {
  return arg_error(command, key,
                   "command " + std::string(command) + " missing required key " + std::string(key));
}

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

std::expected<std::uint64_t, std::string> read_unsigned(const common::Json& value,
                                                        std::uint64_t max, const char* expected) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= max) return v;
    return std::unexpected("invalid value: integer `" + value.dump() + "`, expected " + expected);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
    return std::unexpected("invalid value: integer `" + value.dump() + "`, expected " + expected);
  }
  return std::unexpected("invalid type: " + found(value) + ", expected " + expected);
}

}  // namespace

std::expected<std::string, std::string> command_arg_string(const PageCall& call,
                                                           std::string_view command,
                                                           std::string_view key) {
  const common::Json* value = lookup(call, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  if (!value->is_string()) {
    return std::unexpected(
        arg_error(command, key, "invalid type: " + found(*value) + ", expected a string"));
  }
  return value->get<std::string>();
}

std::expected<std::uint32_t, std::string> command_arg_u32(const PageCall& call,
                                                          std::string_view command,
                                                          std::string_view key) {
  const common::Json* value = lookup(call, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  auto v = read_unsigned(*value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::unexpected(arg_error(command, key, v.error()));
  return static_cast<std::uint32_t>(*v);
}

std::expected<std::uint64_t, std::string> command_arg_u64(const PageCall& call,
                                                          std::string_view command,
                                                          std::string_view key) {
  const common::Json* value = lookup(call, key);
  if (value == nullptr) return std::unexpected(missing(command, key));
  auto v = read_unsigned(*value, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!v) return std::unexpected(arg_error(command, key, v.error()));
  return *v;
}

std::expected<std::optional<std::uint8_t>, std::string> command_arg_u8(const PageCall& call,
                                                                       std::string_view command,
                                                                       std::string_view key) {
  if (std::holds_alternative<Bytes>(call.payload)) {
    return std::unexpected(arg_error(command, key, "raw bytes carry no keys"));
  }
  const common::Json* value = lookup(call, key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint8_t>();
  auto v = read_unsigned(*value, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!v) return std::unexpected(arg_error(command, key, v.error()));
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v));
}

std::string state_error_text(std::string_view command, std::string_view name) {
  return "state not managed for field `" + std::string(name) + "` on command `" +
         std::string(command) + "`. You must call `.manage()` before using this command";
}

}  // namespace ql::platform
