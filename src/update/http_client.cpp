/*
 * Performs HTTP GET requests on one reused curl easy handle, passing the final response's head and
 * then its body to an `HttpSink` and turning each failure into an `HttpFailure`. A `Transfer`
 * holds one request's state and is handed to curl's header, write and progress callbacks. The
 * header callback collects header lines, skips interim 1xx responses and redirects curl follows,
 * stops on a final status of 400 or more, and otherwise gives the head to the sink before any body
 * bytes. After curl returns, `get` checks the status error, then a stop by the sink, then sorts
 * curl's result by whether the head had reached the sink.
 */
#include "update/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <new>

#include "common/os_error.h"
#include "common/text.h"

namespace ql::update {
namespace {

// Passed to curl as CURLOPT_BUFFERSIZE, the most bytes one body callback receives.
constexpr long kReceiveBufferBytes = 65'536;

// curl hands each header line with its line end, so "Location: x\r\n" becomes "Location: x".
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Trims spaces and tabs at both ends only; used on header values after the colon.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The category put between the URL and curl's message of a request failure; a code not listed is
// "Network Error". Example: CURLE_COULDNT_RESOLVE_HOST gives "<url>: Dns Failed: <message>".
const char* failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return "Bad URL";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "Unknown Scheme";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Dns Failed";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return "Connection Failed";
    case CURLE_TOO_MANY_REDIRECTS:
      return "Too Many Redirects";
    case CURLE_WEIRD_SERVER_REPLY:
      return "Bad Status";
    default:
      return "Network Error";
  }
}

// call_once makes a second concurrent caller wait until the first init has finished, and runs
// curl_global_init at most once per process.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request's state, shared with curl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  HttpSink* sink = nullptr;
  ResponseHead head;
  // Set once the head has gone to the sink; after that, header lines are trailers and body bytes
  // go to the sink.
  bool head_delivered = false;
  bool stopped_by_sink = false;
  bool read_timed_out = false;
  std::chrono::steady_clock::duration read_timeout{};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::optional<std::string> status_error;
  std::string first_url;

  // True when the response whose head just ended is one that curl will not follow.
  bool is_final_response(long status) const {
    if (status >= 100 && status < 200) return false;
    if (status >= 300 && status < 400 && head.header("Location")) return false;
    return true;
  }

  size_t on_header_line(std::string_view raw) {
    last_activity = std::chrono::steady_clock::now();
    if (head_delivered) return raw.size();  // trailers of a chunked body
    const std::string_view line = trim_line_end(raw);
    // A status line starts a new response, so headers of an earlier interim or redirect response
    // are dropped.
    if (line.starts_with("HTTP/")) {
      head.headers.clear();
      return raw.size();
    }
    if (!line.empty()) {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        head.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(trim_blanks(line.substr(colon + 1))));
      }
      return raw.size();
    }
    // An empty line ends the head; only then is the response's status known.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (!is_final_response(status)) return raw.size();
    char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    head.status = status;
    head.url = url ? url : first_url;
    if (status >= 400) {
      long redirects = 0;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
      std::string text = head.url + ": status code " + std::to_string(status);
      if (redirects > 0) text += " (redirected from " + first_url + ")";
      status_error = std::move(text);
      return 0;
    }
    return deliver_head() ? raw.size() : 0;
  }

  bool deliver_head() {
    // Marked before the sink is called, so `get` never delivers the head twice even when the sink
    // refuses it.
    head_delivered = true;
    if (!sink->on_head(head)) {
      stopped_by_sink = true;
      return false;
    }
    return true;
  }

  size_t on_body(const char* data, size_t size) {
    last_activity = std::chrono::steady_clock::now();
    // Returning the full size lets curl go on while the skipped response's body is discarded.
    if (!head_delivered) return size;  // the body of an interim or followed response
    if (!sink->on_data({reinterpret_cast<const unsigned char*>(data), size})) {
      stopped_by_sink = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return size;
  }
};

// Called by curl about once a second and whenever data moves; ends a request that has waited
// longer than the read time-out for its next bytes.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  // Returning non-zero aborts the transfer; the flag lets `get` report a time-out instead of a
  // plain abort.
  if (std::chrono::steady_clock::now() - transfer.last_activity > transfer.read_timeout) {
    transfer.read_timed_out = true;
    return 1;
  }
  return 0;
}

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->on_header_line({data, size * count});
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  return static_cast<Transfer*>(user)->on_body(data, size * count);
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Names compare case-insensitively in ASCII; when a name repeats, the first value wins.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (common::equals_ascii_nocase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

struct HttpClient::Handle {
  struct Cleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  std::unique_ptr<CURL, Cleanup> curl;
};

HttpClient::HttpClient(HttpSettings settings)
    : settings_(std::move(settings)), handle_(std::make_unique<Handle>()) {
  init_curl_once();
  handle_->curl.reset(curl_easy_init());
  // Throws, so a constructed client always has a handle.
  if (!handle_->curl) throw std::bad_alloc();
}

HttpClient::~HttpClient() = default;

std::expected<void, HttpFailure> HttpClient::get(const std::string& url,
                                                 const std::vector<std::string>& extra_headers,
                                                 HttpSink& sink) {
  CURL* curl = handle_->curl.get();
  // Also clears every option of the previous request, so none carries over into this one.
  curl_easy_reset(curl);  // keeps the connection cache of the run

  Transfer transfer;
  transfer.curl = curl;
  transfer.sink = &sink;
  transfer.first_url = url;
  transfer.read_timeout = settings_.read_timeout;

  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& header : extra_headers) {
    // Each append returns the list's head, which the unique_ptr takes back so the list is freed on
    // every return path.
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  }
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, settings_.max_redirects);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  // Without NOPROGRESS set to 0, curl never calls the progress callback and the read time-out is
  // not enforced.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_callback);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes curl check that the certificate's name matches the host.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
    // With a CA file given, no CA folder is consulted as well.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (!settings_.user_agent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode code = curl_easy_perform(curl);
  // The error buffer and header list live only for this call, so the handle, which outlives it,
  // must not keep pointers to them.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  // Checked first: a refusing header callback also makes curl fail with its own write error, which
  // would otherwise be reported instead.
  if (transfer.status_error) {
    return std::unexpected(HttpFailure{HttpFailure::kRequest, *transfer.status_error, false});
  }
  if (transfer.stopped_by_sink) {
    return std::unexpected(HttpFailure{HttpFailure::kStoppedBySink, {}, false});
  }
  // Covers both curl's own time-out, such as for connecting, and the read time-out of the progress
  // callback.
  const bool timed_out = code == CURLE_OPERATION_TIMEDOUT || transfer.read_timed_out;
  if (code == CURLE_OK) {
    if (!transfer.head_delivered) {
      // A response without a header block (HTTP/0.9 style): its head is what curl saw.
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.head.status);
      char* effective = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
      transfer.head.url = effective ? effective : url;
      if (!transfer.deliver_head()) {
        return std::unexpected(HttpFailure{HttpFailure::kStoppedBySink, {}, false});
      }
    }
    return {};
  }

  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  const std::string message =
      transfer.read_timed_out ? "timed out waiting for data" : curl_easy_strerror(code);
  const std::string detail = transfer.read_timed_out ? "" : error_buffer;

  // Once the head reached the sink, the failure concerns the body: a time-out first, then the
  // system error if curl recorded one, then curl's message and detail.
  if (transfer.head_delivered) {
    std::string text;
    if (timed_out) {
      text = "timed out reading response";
    } else if (os_errno != 0) {
      text = common::os_error_text(static_cast<int>(os_errno));
    } else {
      text = message;
      if (!detail.empty()) text += ": " + detail;
    }
    return std::unexpected(HttpFailure{HttpFailure::kBody, std::move(text), timed_out});
  }

  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  std::string text = effective ? std::string(effective) : url;
  text += ": ";
  text += failure_kind(code);
  text += ": " + message;
  if (!detail.empty() && detail != message) text += ": " + detail;
  return std::unexpected(HttpFailure{HttpFailure::kRequest, std::move(text), timed_out});
}

}  // namespace ql::update
