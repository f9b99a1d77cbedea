// Standard Base64 (RFC 4648 alphabet, "=" padding) for the thumbnail data URLs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ql::capture {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace ql::capture
