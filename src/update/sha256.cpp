/*
 * Keeps one OpenSSL digest context per object, freed by its deleter when the object goes. The
 * constructor throws std::bad_alloc when the context cannot be made or set to SHA-256; `update`
 * skips empty spans; `finish_hex` turns the 32-byte digest into 64 hexadecimal characters.
 */
#include "update/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <span>

#include "common/text.h"

namespace ql::update {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const unsigned char> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx.get(), digest, &length);
  return common::hex_text(std::span<const std::uint8_t>(digest, length));
}

}  // namespace ql::update
