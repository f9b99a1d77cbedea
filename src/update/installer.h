// The installer: its URL and file, the cache test, the streamed download with its progress
// events and digest, and the texts of their failures. Runs on the update thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/system/system.h"
#include "update/http_client.h"

namespace ql::update {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
using SendStatus = std::function<void(const common::Json&)>;

inline constexpr std::size_t kDownloadBufferBytes = 65'536;
inline constexpr std::size_t kCacheReadBytes = 262'144;
inline constexpr std::size_t kMaxVersionBytes = 64;

// The installer's URL: `url_text` itself when it starts with the bytes "http", else
// `base_url` immediately followed by `url_text`.
std::string installer_url(std::string_view base_url, std::string_view url_text);

// True when `version` may name a file: 1 to 64 bytes of ASCII letters, digits, ".", "-", "+"
// and "_", and not "." or "..".
bool is_plain_version(std::string_view version);

// "Quillory-Chats-Setup-" + version + ".exe" (the installer keeps its published name).
std::string installer_file_name(std::string_view version);

// `path` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

std::string save_error_text(const std::string& io_error);
std::string launch_error_text(const std::string& io_error);

// The installer already in `folder` under `name`, open, when it is the user's regular file whose
// SHA-256 is `expected_sha256`; else nothing.
std::unique_ptr<platform::PrivateFile> cached_installer(platform::PrivateFolder& folder,
                                                        const std::string& name,
                                                        std::string_view expected_sha256);

// `total` for a download: `size` when above 0, else the first "Content-Length" header read as
// an unsigned decimal (blanks around it ignored), else 0.
std::uint64_t expected_total(std::uint64_t size, const ResponseHead& head);

// Decides which progress events of a download go out: one per whole percent, at most one per
// 100 ms except for 100, none at all without an expected size.
class ProgressMeter {
 public:
  ProgressMeter(std::uint64_t total, std::chrono::steady_clock::time_point last_send,
                std::chrono::steady_clock::time_point started);

  // The event for `got` bytes received so far, or nothing. `now` is read only when needed.
  std::optional<common::Json> after_bytes(std::uint64_t got, const SteadyNow& now,
                                          const std::string& version);

 private:
  std::uint64_t total_;
  std::int64_t last_pct_ = -1;
  std::chrono::steady_clock::time_point last_send_;
  std::chrono::steady_clock::time_point started_;
};

struct DownloadRequest {
  std::string url;
  std::uint64_t size = 0;  // from the description; 0: not given
  std::string file_name;   // in the private folder
  std::string version;     // the offered version text, for the progress events
};

struct DownloadedInstaller {
  std::string sha256;  // lower-case hexadecimal digest of the bytes written
  std::unique_ptr<platform::PrivateFile> file;  // still open: the file those bytes went to
};

// Streams the installer into `request.file_name` of `folder` (created or emptied, never through
// a symbolic link, mode 0700) while computing its SHA-256, sending progress events through
// `send`. Returns the digest with the open file, or the failure text the page sees.
std::expected<DownloadedInstaller, std::string> download_installer(HttpClient& client,
                                                                   platform::PrivateFolder& folder,
                                                                   const DownloadRequest& request,
                                                                   const SendStatus& send,
                                                                   const SteadyNow& now);

}  // namespace ql::update
