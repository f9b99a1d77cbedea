/*
 * Builds the installer's URL and file name, tests a cached copy by its SHA-256, and streams a
 * download into the private folder. `download_installer` hands an `InstallerSink` to
 * `HttpClient::get`. The sink's `on_head` creates the file and starts the digest and a
 * `ProgressMeter`; each `on_data` then writes, hashes and counts the bytes and may send a progress
 * event. The sink keeps its own failure text, so a stop by the sink reports that text rather than
 * an HTTP one.
 */
#include "update/installer.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "common/decimal.h"
#include "common/env.h"
#include "common/utf8.h"
#include "update/sha256.h"

namespace ql::update {
namespace {

using common::Json;

class InstallerSink final : public HttpSink {
 public:
  InstallerSink(platform::PrivateFolder& folder, const DownloadRequest& request,
                const SendStatus& send, const SteadyNow& now)
      : folder_(folder), request_(request), send_(send), now_(now) {}

  // Runs once, before any body bytes; `on_data` uses `file_`, `digest_` and `meter_` without
  // checks and relies on this call having set them.
  bool on_head(const ResponseHead& head) override {
    const std::uint64_t total = expected_total(request_.size, head);
    auto file = folder_.create_file(request_.file_name);
    if (!file) {
      error_ = save_error_text(file.error());
      return false;
    }
    file_ = std::move(*file);
    digest_.emplace();
    const auto last_send = now_();
    const auto started = now_();
    meter_.emplace(total, last_send, started);
    return true;
  }

  bool on_data(std::span<const unsigned char> bytes) override {
    if (auto written = file_->write(bytes); !written) {
      // The handle is closed at once on a write failure; the stop makes `get` fail with
      // kStoppedBySink, and `download_installer` then returns `error_`.
      file_.reset();
      error_ = written.error();
      return false;
    }
    digest_->update(bytes);
    got_ += bytes.size();
    // `got_` is the running total, not this chunk's size, so after two full buffers the meter sees
    // 65,536 and then 131,072.
    if (auto event = meter_->after_bytes(got_, now_, request_.version)) send_(*event);
    return true;
  }

  const std::string& error() const { return error_; }
  DownloadedInstaller finish() {
    return {digest_ ? digest_->finish_hex() : Sha256().finish_hex(), std::move(file_)};
  }

 private:
  platform::PrivateFolder& folder_;
  const DownloadRequest& request_;
  const SendStatus& send_;
  const SteadyNow& now_;
  std::unique_ptr<platform::PrivateFile> file_;
  std::optional<Sha256> digest_;
  std::optional<ProgressMeter> meter_;
  std::uint64_t got_ = 0;
  std::string error_;
};

}  // namespace

std::string installer_url(std::string_view base_url, std::string_view url_text) {
  // Any text starting with those four bytes counts as absolute; otherwise the two are joined with
  // no separator added, so the texts themselves must supply any slash between them.
  if (url_text.starts_with("http")) return std::string(url_text);
  return std::string(base_url) + std::string(url_text);
}

bool is_plain_version(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionBytes) return false;
  if (version == "." || version == "..") return false;
  // No slash, backslash or colon passes, so the file name built from the version cannot name
  // another folder.
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '+' || c == '_';
  });
}

std::string installer_file_name(std::string_view version) {
  return "Quillory-Chats-Setup-" + std::string(version) + ".exe";
}

std::string display_path(const std::filesystem::path& path) {
  return common::utf8_lossy(path.native());
}

std::string save_error_text(const std::string& io_error) {
  return "не удалось сохранить файл (" + io_error + ")";
}

std::string launch_error_text(const std::string& io_error) {
  return "не удалось запустить установщик (" + io_error + ")";
}

std::unique_ptr<platform::PrivateFile> cached_installer(platform::PrivateFolder& folder,
                                                        const std::string& name,
                                                        std::string_view expected_sha256) {
  auto file = folder.open_file(name);
  if (!file) return nullptr;
  Sha256 digest;
  std::vector<unsigned char> chunk(kCacheReadBytes);
  // Reads until a read returns 0 bytes; a failed open or read returns nothing, which makes the
  // caller download again.
  for (;;) {
    auto n = (*file)->read(chunk);
    if (!n) return nullptr;
    if (*n == 0) break;
    digest.update({chunk.data(), *n});
  }
  if (digest.finish_hex() != expected_sha256) return nullptr;
  return std::move(*file);
}

std::uint64_t expected_total(std::uint64_t size, const ResponseHead& head) {
  if (size > 0) return size;
  auto value = head.header("Content-Length");
  if (!value) return 0;
  std::string_view text = *value;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // Example: " 1234\r" trims to "1234" and gives 1234; a value the parser cannot read gives 0,
  // meaning no expected size.
  return common::parse_u64_decimal(text).value_or(0);
}

ProgressMeter::ProgressMeter(std::uint64_t total, std::chrono::steady_clock::time_point last_send,
                             std::chrono::steady_clock::time_point started)
    : total_(total), last_send_(last_send), started_(started) {}

std::optional<Json> ProgressMeter::after_bytes(std::uint64_t got, const SteadyNow& now,
                                               const std::string& version) {
  std::int64_t pct = -1;
  if (total_ > 0) {
    // The 128-bit product cannot overflow; got 3 of total 200 gives 300 / 200 = 1 percent, and a
    // `got` above the total is capped at 100.
    const unsigned __int128 share = static_cast<unsigned __int128>(got) * 100 / total_;
    pct = static_cast<std::int64_t>(std::min<unsigned __int128>(share, 100));
  }
  // With total 0 the percent stays -1, equal to the initial `last_pct_`, so no event ever goes
  // out.
  if (pct == last_pct_) return std::nullopt;
  const auto at = now();
  // A throttled percent is not recorded, so a later chunk still at that percent can send it once
  // 100 ms have passed.
  if (at - last_send_ < std::chrono::milliseconds(100) && pct != 100) return std::nullopt;
  last_send_ = at;
  const double elapsed = std::chrono::duration<double>(at - started_).count();
  // Elapsed time is floored at 0.05 s: 1,000,000 bytes after 0.01 s reports 20,000,000 bytes per
  // second.
  const double speed = static_cast<double>(got) / std::max(elapsed, 0.05);
  last_pct_ = pct;
  Json event = Json::object();
  event["got"] = got;
  event["pct"] = pct;
  event["size"] = total_;
  // The literal rounds to 2^64 as a double; a speed at or above it is reported as the largest
  // uint64 instead of being converted.
  event["speed"] = speed >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(speed);
  event["state"] = "downloading";
  event["version"] = version;
  return event;
}

std::expected<DownloadedInstaller, std::string> download_installer(HttpClient& client,
                                                                   platform::PrivateFolder& folder,
                                                                   const DownloadRequest& request,
                                                                   const SendStatus& send,
                                                                   const SteadyNow& now) {
  InstallerSink sink(folder, request, send, now);
  auto got = client.get(request.url, {}, sink);
  if (!got) {
    switch (got.error().kind) {
      case HttpFailure::kRequest:
        return std::unexpected("не удалось скачать (" + got.error().text + ")");
      case HttpFailure::kBody:
        return std::unexpected("обрыв при скачивании (" + got.error().text + ")");
      case HttpFailure::kStoppedBySink:
        // Both stop paths of the sink set `error_` before returning false: the save-error text
        // from `on_head` or the raw write error from `on_data`.
        return std::unexpected(sink.error());
    }
  }
  return sink.finish();
}

}  // namespace ql::update
