// The shell's argument readers for page commands.
//
// A key is looked up in the top-level object of a JSON payload; a payload that is no object has
// no keys, and a raw-bytes payload fails every keyed parameter. Integers must be JSON integers
// (a number written with a fraction or an exponent is a float and refused). Each reader returns
// the value or the rejection text the page receives. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/page_call.h"
#include "platform/shell/shell.h"

namespace ql::platform {

std::expected<std::string, std::string> command_arg_string(const PageCall& call,
                                                           std::string_view command,
                                                           std::string_view key);
std::expected<std::uint32_t, std::string> command_arg_u32(const PageCall& call,
                                                          std::string_view command,
                                                          std::string_view key);
std::expected<std::uint64_t, std::string> command_arg_u64(const PageCall& call,
                                                          std::string_view command,
                                                          std::string_view key);
// Absent or null: nothing.
std::expected<std::optional<std::uint8_t>, std::string> command_arg_u8(const PageCall& call,
                                                                       std::string_view command,
                                                                       std::string_view key);

std::string state_error_text(std::string_view command, std::string_view name);

// The registered state of type `T`; `name` is the parameter's name for the error text.
template <class T>
std::expected<std::shared_ptr<T>, std::string> command_arg_state(const PageCall& call,
                                                                 std::string_view command,
                                                                 std::string_view name) {
  std::shared_ptr<T> state = call.app ? call.app->template state<T>() : nullptr;
  if (!state) return std::unexpected(state_error_text(command, name));
  return state;
}

}  // namespace ql::platform
