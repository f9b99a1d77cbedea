/*
 * Parses and prints semantic version text. `SemVer::parse` cuts off the build part after the first
 * '+', then the pre-release part after the first '-'. It then splits the rest at its first two
 * dots into three decimal numbers. Both optional parts must be dot-separated identifier lists.
 */
#include "manifest/package_info.h"

#include <cctype>

namespace ql::manifest {

namespace {

// Each dot-separated part must be non-empty and use only ASCII letters, digits and '-'. So "rc.1"
// passes, while "rc..1", "rc." and "" fail.
bool is_identifier_list(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Rejects "01" but accepts "0". The overflow test is made before multiplying, so
// 18446744073709551615 passes and one more is "too large".
std::expected<std::uint64_t, std::string> number(std::string_view s, const char* what) {
  if (s.empty()) return std::unexpected(std::string("empty ") + what);
  if (s.size() > 1 && s.front() == '0')
    return std::unexpected(std::string("leading zero in ") + what);
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string("unexpected character in ") + what);
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(std::string(what) + " too large");
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  // '+' is split off first, so "1.0.0+a-b" has build "a-b" and no pre-release part.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!is_identifier_list(v.build)) return std::unexpected("invalid build metadata");
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!is_identifier_list(v.pre_release))
      return std::unexpected("invalid pre-release identifier");
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::unexpected("expected three dot-separated numbers");
  const auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::unexpected("expected three dot-separated numbers");
  auto major = number(text.substr(0, d1), "major version");
  if (!major) return std::unexpected(major.error());
  auto minor = number(text.substr(d1 + 1, d2 - d1 - 1), "minor version");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(text.substr(d2 + 1), "patch version");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Parsing the result gives back the same fields, because numbers print without leading zeros and
// empty parts are left out.
std::string SemVer::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) text += "-" + pre_release;
  if (!build.empty()) text += "+" + build;
  return text;
}

}  // namespace ql::manifest
