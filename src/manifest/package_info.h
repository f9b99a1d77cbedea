// The program's identity and version as the application manifest holds them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ql::manifest {

// A semantic version: three decimal numbers, an optional pre-release part after "-" and an
// optional build part after "+".
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  static std::expected<SemVer, std::string> parse(std::string_view text);
  // "1.0.18", with "-pre" and "+build" only when they exist.
  std::string to_string() const;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

}  // namespace ql::manifest
