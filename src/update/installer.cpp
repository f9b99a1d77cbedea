#include "update/installer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "common/decimal.h"
#include "common/env.h"
#include "common/os_error.h"
#include "update/sha256.h"

namespace ql::update {
namespace {

using common::Json;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Writes all of `bytes`; the error is the I/O error's text.
std::expected<void, std::string> write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::last_os_error_text());
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

class InstallerSink final : public HttpSink {
 public:
  InstallerSink(const DownloadRequest& request, const SendStatus& send, const SteadyNow& now)
      : request_(request), send_(send), now_(now) {}

  bool on_head(const ResponseHead& head) override {
    const std::uint64_t total = expected_total(request_.size, head);
    file_.reset(::open(request_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       0700));
    if (!file_.valid()) {
      error_ = save_error_text(common::last_os_error_text());
      return false;
    }
    // The file may be older than this run; the installer must be runnable by the user alone.
    if (::fchmod(file_.get(), 0700) != 0) {
      error_ = save_error_text(common::last_os_error_text());
      return false;
    }
    digest_.emplace();
    const auto last_send = now_();
    const auto started = now_();
    meter_.emplace(total, last_send, started);
    return true;
  }

  bool on_data(std::span<const unsigned char> bytes) override {
    if (auto written = write_all(file_.get(), bytes); !written) {
      file_.close();
      error_ = written.error();
      return false;
    }
    digest_->update(bytes);
    got_ += bytes.size();
    if (auto event = meter_->after_bytes(got_, now_, request_.version)) send_(*event);
    return true;
  }

  void close_file() { file_.close(); }
  const std::string& error() const { return error_; }
  std::string finish_digest() { return digest_ ? digest_->finish_hex() : Sha256().finish_hex(); }

 private:
  const DownloadRequest& request_;
  const SendStatus& send_;
  const SteadyNow& now_;
  Fd file_;
  std::optional<Sha256> digest_;
  std::optional<ProgressMeter> meter_;
  std::uint64_t got_ = 0;
  std::string error_;
};

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string installer_url(std::string_view base_url, std::string_view url_text) {
  if (url_text.starts_with("http")) return std::string(url_text);
  return std::string(base_url) + std::string(url_text);
}

bool is_plain_version(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionBytes) return false;
  if (version == "." || version == "..") return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '+' || c == '_';
  });
}

std::string installer_file_name(std::string_view version) {
  return "Quillory-Chats-Setup-" + std::string(version) + ".exe";
}

std::string display_path(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(raw[i]));
    if (length > 0 && i + length <= raw.size() &&
        common::is_valid_utf8(std::string_view(raw).substr(i, length))) {
      text.append(raw, i, length);
      i += length;
    } else {
      text += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return text;
}

std::string save_error_text(const std::string& io_error) {
  return "не удалось сохранить файл (" + io_error + ")";
}

std::string launch_error_text(const std::string& io_error) {
  return "не удалось запустить установщик (" + io_error + ")";
}

bool cached_installer_matches(const std::filesystem::path& path, std::string_view expected_sha256) {
  // O_NONBLOCK keeps a FIFO planted under that name from hanging the open; it does nothing for
  // the regular file that is expected here.
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  Sha256 digest;
  std::vector<unsigned char> chunk(kCacheReadBytes);
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    digest.update({chunk.data(), static_cast<std::size_t>(n)});
  }
  if (digest.finish_hex() != expected_sha256) return false;
  return ::fchmod(file.get(), 0700) == 0;
}

std::uint64_t expected_total(std::uint64_t size, const ResponseHead& head) {
  if (size > 0) return size;
  auto value = head.header("Content-Length");
  if (!value) return 0;
  std::string_view text = *value;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return common::parse_u64_decimal(text).value_or(0);
}

ProgressMeter::ProgressMeter(std::uint64_t total, std::chrono::steady_clock::time_point last_send,
                             std::chrono::steady_clock::time_point started)
    : total_(total), last_send_(last_send), started_(started) {}

std::optional<Json> ProgressMeter::after_bytes(std::uint64_t got, const SteadyNow& now,
                                               const std::string& version) {
  std::int64_t pct = -1;
  if (total_ > 0) {
    const unsigned __int128 share = static_cast<unsigned __int128>(got) * 100 / total_;
    pct = static_cast<std::int64_t>(std::min<unsigned __int128>(share, 100));
  }
  if (pct == last_pct_) return std::nullopt;
  const auto at = now();
  if (at - last_send_ < std::chrono::milliseconds(100) && pct != 100) return std::nullopt;
  last_send_ = at;
  const double elapsed = std::chrono::duration<double>(at - started_).count();
  const double speed = static_cast<double>(got) / std::max(elapsed, 0.05);
  last_pct_ = pct;
  Json event = Json::object();
  event["got"] = got;
  event["pct"] = pct;
  event["size"] = total_;
  event["speed"] = speed >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(speed);
  event["state"] = "downloading";
  event["version"] = version;
  return event;
}

std::expected<std::string, std::string> download_installer(HttpClient& client,
                                                           const DownloadRequest& request,
                                                           const SendStatus& send,
                                                           const SteadyNow& now) {
  InstallerSink sink(request, send, now);
  auto got = client.get(request.url, {}, sink);
  sink.close_file();
  if (!got) {
    switch (got.error().kind) {
      case HttpFailure::kRequest:
        return std::unexpected("не удалось скачать (" + got.error().text + ")");
      case HttpFailure::kBody:
        return std::unexpected("обрыв при скачивании (" + got.error().text + ")");
      case HttpFailure::kStoppedBySink:
        return std::unexpected(sink.error());
    }
  }
  return sink.finish_digest();
}

}  // namespace ql::update
