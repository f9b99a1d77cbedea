/*
 * Fetches and reads the service's version description. `fetch_version_description` collects the
 * body through `BodyCollector`, capped at `kMaxDescriptionBytes`, and hands it to
 * `parse_description_body`. That function checks nesting depth before parsing and turns parser
 * failures into texts with a line and column. `offered_version`, `is_newer` and
 * `read_installer_fields` then read the parsed value; a description of the wrong shape gives an
 * empty text, false, or an error text.
 */
#include "update/version_description.h"

#include <algorithm>
#include <utility>

#include "common/decimal.h"
#include "common/text.h"
#include "common/utf8.h"

namespace ql::update {
namespace {

using common::Json;

std::string position_text(std::string_view body, std::size_t byte_count) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < std::min(byte_count, body.size()); ++i) {
    if (body[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The fault name of a parser message "[json.exception...] parse error at ...: <fault>".
std::string fault_name(const std::string& what) {
  // Searching for ": " only after "column " skips the colons earlier in the message; a message
  // without one is kept whole.
  const auto column = what.find("column ");
  const auto colon = what.find(": ", column == std::string::npos ? 0 : column);
  if (colon == std::string::npos) return what;
  return what.substr(colon + 2);
}

class BodyCollector final : public HttpSink {
 public:
  bool on_head(const ResponseHead&) override { return true; }
  bool on_data(std::span<const unsigned char> bytes) override {
    // A body of exactly `kMaxDescriptionBytes` is accepted; one byte more stops the request.
    if (body.size() + bytes.size() > kMaxDescriptionBytes) {
      too_long = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }

  std::string body;
  bool too_long = false;
};

}  // namespace

std::vector<std::uint64_t> parse_version(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Example: "1.0.18" gives [1, 0, 18], " 2 . x" gives [2, 0], and an empty text gives [0].
    numbers.push_back(
        common::parse_u64_decimal(common::trim_unicode_white_space(part)).value_or(0));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return numbers;
}

bool is_newer(std::string_view offered, std::string_view current) {
  const auto a = parse_version(offered);
  const auto b = parse_version(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    // "1.1" against "1.0.18" is decided at the second part, 1 > 0; "1.0" against "1.0.0" runs out
    // equal and is not newer.
    if (x != y) return x > y;
  }
  return false;
}

std::string version_request_url(std::string_view base_url,
                                std::chrono::system_clock::time_point now) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 gives t=0 rather than a negative number; otherwise the value changes each
  // second.
  const std::uint64_t t = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  return std::string(base_url) + "/dl/version.json?t=" + std::to_string(t);
}

std::expected<Json, std::string> parse_description_body(std::string_view body) {
  // The depth check runs over the raw text first, so a body nested past 128 levels fails before
  // the parser sees it.
  if (auto at = common::json_too_deep_at(body, kMaxJsonDepth)) {
    return std::unexpected("Failed to read JSON: recursion limit exceeded" +
                           position_text(body, *at));
  }
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const Json::parse_error& e) {
    // `e.byte` is the parser's byte position, which `position_text` turns into a line and column.
    return std::unexpected("Failed to read JSON: " + fault_name(e.what()) +
                           position_text(body, e.byte));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to read JSON: ") + e.what());
  }
}

std::expected<Json, std::string> fetch_version_description(
    HttpClient& client, std::string_view base_url, std::chrono::system_clock::time_point now) {
  BodyCollector collector;
  auto got = client.get(version_request_url(base_url, now), {"Cache-Control: no-cache"}, collector);
  if (!got) {
    const HttpFailure& failure = got.error();
    switch (failure.kind) {
      case HttpFailure::kRequest:
        return std::unexpected("нет связи с сервером (" + failure.text + ")");
      case HttpFailure::kBody:
        // A read time-out's text is passed on alone; other body read errors get the JSON prefix.
        if (failure.is_timeout) return std::unexpected(failure.text);
        return std::unexpected("Failed to read JSON: " + failure.text);
      case HttpFailure::kStoppedBySink:
        // The collector returns false only for size, so this case always means the body was too
        // long.
        return std::unexpected("Failed to read JSON: the body is longer than " +
                               std::to_string(kMaxDescriptionBytes) + " bytes");
    }
  }
  return parse_description_body(collector.body);
}

std::string offered_version(const Json& description) {
  if (description.is_object()) {
    auto it = description.find("version");
    if (it != description.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::expected<InstallerFields, std::string> read_installer_fields(const Json& description) {
  // A missing or non-object "exe" is read as an empty object, so it fails with the
  // missing-installer text below.
  static const Json kEmpty = Json::object();
  const Json* exe = &kEmpty;
  if (description.is_object()) {
    auto it = description.find("exe");
    if (it != description.end() && it->is_object()) exe = &*it;
  }
  InstallerFields fields;
  auto url = exe->find("url");
  if (url == exe->end() || !url->is_string()) {
    return std::unexpected(std::string("в описании нет установщика"));
  }
  fields.url = url->get<std::string>();
  auto sha = exe->find("sha256");
  if (sha == exe->end() || !sha->is_string()) {
    return std::unexpected(std::string("в описании нет контрольной суммы"));
  }
  // Only ASCII letters can lower-case to hexadecimal digits, so ASCII lower-casing decides
  // every comparison exactly as full Unicode lower-casing would.
  fields.sha256 = sha->get<std::string>();
  fields.sha256 = common::ascii_lowercase(fields.sha256);
  auto size = exe->find("size");
  if (size != exe->end()) {
    // A negative, fractional or non-number size leaves 0, which means no expected size.
    if (size->is_number_unsigned()) {
      fields.size = size->get<std::uint64_t>();
    } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
      fields.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
    }
  }
  return fields;
}

}  // namespace ql::update
