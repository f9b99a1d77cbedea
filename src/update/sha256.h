// Incremental SHA-256 over OpenSSL EVP. One object per digest; not shared between threads.
#pragma once

#include <memory>
#include <span>
#include <string>

namespace ql::update {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const unsigned char> bytes);
  // The digest as 64 lower-case hexadecimal characters. Call once, after the last `update`.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace ql::update
