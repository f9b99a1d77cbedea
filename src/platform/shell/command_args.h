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

// Reads one call's arguments in order and keeps the first rejection; once one argument failed,
// the later reads leave their targets as they are. The command's name in the texts is the
// call's own.
class CommandArgs {
 public:
  explicit CommandArgs(const PageCall& call) : call_(call) {}

  CommandArgs& string(std::string_view key, std::string& out);
  CommandArgs& u32(std::string_view key, std::uint32_t& out);
  CommandArgs& u64(std::string_view key, std::uint64_t& out);
  // Absent or null: nothing.
  CommandArgs& u8(std::string_view key, std::optional<std::uint8_t>& out);

  // The registered state of type `T`; `name` is the parameter's name for the error text.
  template <class T>
  CommandArgs& state(std::string_view name, std::shared_ptr<T>& out) {
    if (error_) return *this;
    std::shared_ptr<T> state = call_.app ? call_.app->template state<T>() : nullptr;
    if (!state) {
      error_ = state_error_text(name);
    } else {
      out = std::move(state);
    }
    return *this;
  }

  // True when every argument was read; otherwise the call is answered with the first rejection.
  bool read_or_reject() const;

 private:
  // A keyed unsigned integer of at most `max` (`expected` names its type in the texts).
  std::optional<std::uint64_t> number(std::string_view key, std::uint64_t max,
                                      const char* expected);
  std::string state_error_text(std::string_view name) const;

  const PageCall& call_;
  std::optional<std::string> error_;
};

}  // namespace ql::platform
