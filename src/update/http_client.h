// The updater's HTTP client on libcurl: GET with extra request headers, the final response's
// head, and the body streamed to a sink through one 64 KiB receive buffer.
//
// Ownership and threads: one client per update run, used by the update thread only; it keeps
// one connection cache for the run's requests and is released with the run. The sink's
// callbacks run on the calling thread, inside `get`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ql::update {

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest wait for the next bytes of a response (checked about once a second).
  std::chrono::milliseconds read_timeout{60'000};
  // Redirects followed per request; one more fails with "Too Many Redirects".
  long max_redirects = 5;
  // Empty: the system's public root certificates. Tests point this at their own CA only.
  std::string ca_file;
  // The User-Agent header of every request; empty: none.
  std::string user_agent;
};

struct ResponseHead {
  long status = 0;
  std::string url;                                           // the URL that gave this response
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // The first header named `name` (ASCII case-insensitive), value as received.
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // The final response (status below 400) has arrived; the body follows. Returning false stops
  // the request; `get` then fails with `HttpFailure::kStoppedBySink`.
  virtual bool on_head(const ResponseHead& head) = 0;
  // The next piece of the body, at most 64 KiB. Returning false stops the request.
  virtual bool on_data(std::span<const unsigned char> bytes) = 0;
};

struct HttpFailure {
  enum Kind {
    kRequest,        // before a final response: transport failure or status >= 400
    kBody,           // reading the body failed after `on_head`
    kStoppedBySink,  // the sink returned false; the sink knows why
  };
  Kind kind = kRequest;
  // kRequest: "<url>: status code N[ (redirected from <first url>)]" or
  //           "<url>: <Kind>[: <message>][: <underlying error>]".
  // kBody: the read error's own text ("timed out reading response" for the read time-out).
  std::string text;
  bool is_timeout = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET for `url` with `extra_headers` ("Name: value") and feeds the final response to
  // `sink`. Succeeds when the whole body was delivered.
  std::expected<void, HttpFailure> get(const std::string& url,
                                       const std::vector<std::string>& extra_headers,
                                       HttpSink& sink);

 private:
  struct Handle;
  HttpSettings settings_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace ql::update
