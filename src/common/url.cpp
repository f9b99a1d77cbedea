/*
 * Parses an absolute URL in fixed stages over one cleaned copy of the input: scheme, then fragment
 * and query cut from the end, then the authority split into userinfo, host and port, then
 * percent-encoding per component. Hosts of special schemes are percent-decoded, mapped to ASCII
 * through libidn2 when not already ASCII, lower-cased and screened for forbidden characters. The
 * fields are then serialised into `href`, and Boost.URL's URI grammar decides whether the result
 * is accepted.
 */
#include "common/url.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <idn2.h>

#include "common/text.h"

namespace ql::common {

namespace {

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Percent-encodes every byte that may not stand as it is in a path, query or fragment: controls,
// space, non-ASCII bytes and the few ASCII characters the URL grammar reserves elsewhere.
// A "%" that does not start an escape is encoded too, so the result always validates.
std::string encode_component(std::string_view s, std::string_view extra_allowed) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    const bool sub_delim =
        std::string_view("!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    const bool extra = extra_allowed.find(static_cast<char>(c)) != std::string_view::npos;
    // An existing escape such as "%2F" keeps its "%", and its two hex digits pass on the next
    // rounds as alphanumerics; a lone "%" or a trailing "%4" becomes "%25".
    if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += '%';
      continue;
    }
    // Bytes from 0x80 up are always escaped, whatever `extra_allowed` holds, in upper-case hex: a
    // space becomes "%20", and "é" in UTF-8 becomes "%C3%A9".
    if (c < 0x80 && (unreserved || sub_delim || extra)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      append_hex(out, c, HexCase::kUpper);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a complete escape is decoded: "a%41" gives "aA", while "%" or "%4G" stays as written.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Maps a host to its ASCII form (IDNA for names, brackets kept for IPv6).
std::expected<std::string, std::string> ascii_host(std::string_view raw, bool special) {
  if (raw.empty()) {
    if (special) return std::unexpected("empty host");
    return std::string();
  }
  // A bracketed IPv6 literal is only lower-cased here; its inner syntax is left to the final
  // grammar check.
  if (raw.front() == '[') {
    if (raw.back() != ']') return std::unexpected("invalid IPv6 address");
    return ascii_lowercase(raw);
  }
  if (!special) return encode_component(raw, "");
  std::string decoded = percent_decode(raw);
  const bool ascii = std::all_of(decoded.begin(), decoded.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string host;
  if (ascii) {
    host = ascii_lowercase(decoded);
  } else {
    char* out = nullptr;
    // The host is already percent-decoded, so an escaped non-ASCII name reaches IDNA as UTF-8; the
    // buffer libidn2 allocates is released with idn2_free.
    const int rc = idn2_to_ascii_8z(decoded.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return std::unexpected("invalid international domain name");
    host = ascii_lowercase(out);
    idn2_free(out);
  }
  // Forbidden host code points of the standard.
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return std::unexpected("invalid domain character");
    }
  }
  if (host.empty()) return std::unexpected("empty host");
  return host;
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  return port ? port : default_port(scheme);
}

std::expected<Url, std::string> url_parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  if (input.size() > 0xFFFFFFFFu) return std::unexpected("URLs more than 4 GB are not supported");

  // Scheme.
  const std::size_t colon = input.find(':');
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; no colon, or a colon at
  // position 0, means there is no scheme, as in "//host/x" or ":x".
  auto scheme_ok = [&](std::size_t end) {
    if (end == 0 || end == std::string::npos) return false;
    if (!std::isalpha(static_cast<unsigned char>(input[0]))) return false;
    for (std::size_t i = 1; i < end; ++i) {
      const auto c = static_cast<unsigned char>(input[i]);
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
  };
  if (!scheme_ok(colon)) return std::unexpected("relative URL without a base");

  Url url;
  url.scheme = ascii_lowercase(std::string_view(input).substr(0, colon));
  const bool special = is_special_scheme(url.scheme);
  std::string rest = input.substr(colon + 1);
  if (special) std::replace(rest.begin(), rest.end(), '\\', '/');

  // Fragment and query.
  std::optional<std::string> fragment, query;
  // The fragment is cut first, so a "?" after "#" stays in the fragment, and the query is whatever
  // follows the first "?" before it.
  if (const auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (const auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }

  // Authority.
  bool has_authority = false;
  std::string raw_host, port_text, userinfo;
  if (special) {
    // Special schemes take any number of slashes before the host ("http:host" too).
    std::size_t i = 0;
    while (i < rest.size() && rest[i] == '/') ++i;
    if (url.scheme == "file") {
      if (i >= 2) {
        rest = rest.substr(2);
        has_authority = true;
      }
    } else {
      rest = rest.substr(i);
      has_authority = true;
    }
  } else if (rest.starts_with("//")) {
    rest = rest.substr(2);
    has_authority = true;
  }
  std::string path = rest;
  if (has_authority) {
    const std::size_t end = rest.find('/');
    std::string authority = rest.substr(0, end);
    path = end == std::string::npos ? std::string() : rest.substr(end);
    // The last "@" splits off the userinfo, so "a@b@h" gives userinfo "a@b" and host "h".
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
      userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    std::size_t port_sep = std::string::npos;
    // An IPv6 address holds colons, so a port is taken only from a ":" right after "]"; elsewhere
    // the last ":" starts the port.
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close != std::string::npos && close + 1 < authority.size() &&
          authority[close + 1] == ':') {
        port_sep = close + 1;
      }
    } else {
      port_sep = authority.rfind(':');
    }
    if (port_sep != std::string::npos) {
      port_text = authority.substr(port_sep + 1);
      authority.resize(port_sep);
    }
    raw_host = authority;
    // For a file URL, "localhost" and an empty host both become the empty host, which skips
    // `ascii_host`.
    if (url.scheme == "file" && raw_host == "localhost") raw_host.clear();
    auto host = url.scheme == "file" && raw_host.empty()
                    ? std::expected<std::string, std::string>("")
                    : ascii_host(raw_host, special);
    if (!host) return std::unexpected(host.error());
    url.host = *host;
    if (!port_text.empty()) {
      if (!std::all_of(port_text.begin(), port_text.end(),
                       [](char c) { return c >= '0' && c <= '9'; }) ||
          port_text.size() > 5 || std::stoul(port_text) > 65535) {
        return std::unexpected("invalid port number");
      }
      const auto port = static_cast<std::uint16_t>(std::stoul(port_text));
      if (default_port(url.scheme) != port) url.port = port;
    }
    if (!userinfo.empty()) {
      const auto sep = userinfo.find(':');
      url.username = encode_component(userinfo.substr(0, sep), "");
      if (sep != std::string::npos) url.password = encode_component(userinfo.substr(sep + 1), "");
    }
  }
  if (special && path.empty()) path = "/";
  url.path = encode_component(path, "");
  // A query may keep a literal "?", and a fragment both "?" and "#", as the standard allows.
  if (query) url.query = encode_component(*query, "?");
  if (fragment) url.fragment = encode_component(*fragment, "?#");

  // Serialise and let Boost.URL validate the result against the URI grammar.
  std::string href = url.scheme + ":";
  if (url.host) {
    href += "//";
    if (!url.username.empty() || !url.password.empty()) {
      href += url.username;
      if (!url.password.empty()) href += ":" + url.password;
      href += "@";
    }
    href += *url.host;
    if (url.port) href += ":" + std::to_string(*url.port);
  } else if (url.path.starts_with("//")) {
    href += "/.";
  }
  href += url.path;
  if (url.query) href += "?" + *url.query;
  if (url.fragment) href += "#" + *url.fragment;
  std::string checked = href;
  if (url.fragment) {
    // The standard keeps "#" inside a fragment; the URI grammar does not, so check it encoded.
    const auto hash = checked.find('#');
    std::string frag = checked.substr(hash + 1);
    std::string enc;
    for (char c : frag) enc += c == '#' ? std::string("%23") : std::string(1, c);
    checked = checked.substr(0, hash + 1) + enc;
  }
  if (!boost::urls::parse_uri(checked)) return std::unexpected("invalid URL");
  url.href = std::move(href);
  return url;
}

}  // namespace ql::common
