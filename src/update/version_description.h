// The chat service's version description: the request, reading the JSON body, the version
// comparison and the installer fields. Pure functions apart from `fetch_version_description`,
// which uses the run's HTTP client on the update thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "update/http_client.h"

namespace ql::update {

// Largest version description the updater reads; a longer body fails like bad JSON.
inline constexpr std::size_t kMaxDescriptionBytes = 1 << 20;
// Deepest nesting of arrays and objects accepted in the description.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Splits `text` at every "." and reads each part, white space around it removed, as an unsigned
// 64-bit decimal; a part that is not one counts as 0. Always at least one number.
std::vector<std::uint64_t> parse_version(std::string_view text);

// True when `offered` is a higher version than `current`; missing parts count as 0.
bool is_newer(std::string_view offered, std::string_view current);

// base_url + "/dl/version.json?t=" + whole seconds since 1970 (0 before it).
std::string version_request_url(std::string_view base_url,
                                std::chrono::system_clock::time_point now);

// Reads `body` as one JSON value followed only by white space, at most `kMaxJsonDepth` deep.
// The error is "Failed to read JSON: <fault> at line L column C".
std::expected<common::Json, std::string> parse_description_body(std::string_view body);

// GETs the description (header "Cache-Control: no-cache") and parses it. Errors are the texts
// the page sees: "нет связи с сервером (…)", "Failed to read JSON: …", or a read time-out's text.
std::expected<common::Json, std::string> fetch_version_description(
    HttpClient& client, std::string_view base_url, std::chrono::system_clock::time_point now);

// The "version" text exactly as received; empty when missing or not a string.
std::string offered_version(const common::Json& description);

struct InstallerFields {
  std::string url;         // as received
  std::string sha256;      // lower case
  std::uint64_t size = 0;  // 0: not given
};

// Reads "exe": "url" and "sha256" must be strings ("в описании нет установщика",
// "в описании нет контрольной суммы"); "size" counts only as a non-negative integer.
std::expected<InstallerFields, std::string> read_installer_fields(const common::Json& description);

}  // namespace ql::update
