// A local HTTP and HTTPS server (tests/update/update_server.py) for the updater's tests and
// benchmark, bound to 127.0.0.1. The HTTPS side uses a certificate of a CA that is generated
// here for this one run; only clients given `ca_file()` trust it.
//
// Lifetime: `start` launches the server once; the destructor (or `stop`) ends it and waits for
// it. The server also ends by itself when this process ends. Used from the test thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ql::update::testing {

class LocalServer {
 public:
  explicit LocalServer(bool with_https = true);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  void stop();

  const std::filesystem::path& root() const { return root_; }
  std::string http_base() const;   // "http://127.0.0.1:<port>"
  std::string https_base() const;  // "https://127.0.0.1:<port>"
  std::string ca_file() const;
  std::uint16_t http_port() const { return http_port_; }
  // Requests seen so far
  // ("GET /path?query user-agent=<value or None> cache-control=<value or None>").
  std::vector<std::string> requests() const;

  // Writes `bytes` to root()/`relative`, creating folders.
  void put(const std::string& relative, const std::string& bytes) const;

 private:
  ql::testing::TempDir dir_;
  std::filesystem::path root_;
  pid_t pid_ = -1;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
};

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(const std::string& bytes);

// `count` bytes of deterministic, incompressible-looking content.
std::string pseudo_random_bytes(std::size_t count, std::uint64_t seed);

}  // namespace ql::update::testing
