// Absolute-URL parsing after the WHATWG URL Standard, as far as the program needs it.
//
// The adapter trims leading and trailing C0 controls and spaces, drops tabs and newlines, turns
// "\" into "/" for special schemes, lower-cases the scheme and host, maps international host
// names to ASCII (IDNA, UTS #46 non-transitional), drops a scheme's default port, percent-encodes
// what the standard encodes, and validates the result with Boost.URL. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ql::common {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;      // lower case ASCII; absent for "about:blank" and the like
  std::optional<std::uint16_t> port;    // absent when missing or the scheme's default
  std::string path;                     // "/" at least for special schemes
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string href;                     // the serialised URL

  // True for http, https, ws, wss, ftp and file.
  bool is_special() const;
  // The port, or the scheme's default port when there is one.
  std::optional<std::uint16_t> port_or_default() const;
};

// Parses `text` as an absolute URL. The error is the parser's description, e.g.
// "relative URL without a base" or "empty host".
std::expected<Url, std::string> url_parse(std::string_view text);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace ql::common
