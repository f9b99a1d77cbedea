// Remote-page URL patterns, in the URL Pattern standard's constructor-string form
// ("https://chats.quillory.com/*", "http://localhost:3100/*").
//
// Parsing follows the standard's constructor-string parser and its pattern syntax for every
// component: fixed text, "*", ":name", "(regexp)", "{...}" groups and the modifiers "?", "+"
// and "*". A component the text leaves out is "*", with the program's own defaults on top: an
// absent or empty query or fragment is "*", and an absent or empty path, or the path "/", is "*".
// A pattern that names a host but no port matches only URLs without a port, i.e. on the
// scheme's default port once the URL is normalised. A pattern needs a scheme; there is no base.
//
// Matching takes URLs parsed by `common::url_parse`. Patterns without "(regexp)" groups (all of
// the program's) match by a linear automaton over the component's bytes; a custom group makes
// that component use an ECMAScript regular expression.
//
// A compiled pattern is an immutable value; any thread may match with it. Copies share the
// compiled form.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/url.h"

namespace ql::manifest {

enum class UrlComponent : std::size_t {
  kProtocol, kUsername, kPassword, kHostname, kPort, kPathname, kSearch, kHash,
};
inline constexpr std::size_t kUrlComponentCount = 8;

class UrlPattern {
 public:
  bool matches(const common::Url& url) const;
  // The constructor text the pattern was made from.
  const std::string& text() const { return text_; }
  // The pattern of one component after the defaults, before canonicalisation ("*", "/*", "").
  const std::string& component_pattern(UrlComponent component) const;

  struct Compiled;

 private:
  friend std::expected<UrlPattern, std::string> url_pattern_parse(std::string_view);

  std::string text_;
  std::shared_ptr<const Compiled> compiled_;
};

// The error names the pattern and the fault, e.g. a missing scheme, an unclosed group or an
// invalid port.
std::expected<UrlPattern, std::string> url_pattern_parse(std::string_view text);

}  // namespace ql::manifest
