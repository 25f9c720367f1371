#include "core/sha256.h"

// The digest's own routines are marked as superseded by the general
// interface; they remain part of the library, and a library built without
// them gets the general interface below instead.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <new>

namespace quelp::core {

#if !defined(OPENSSL_NO_DEPRECATED_3_0)

namespace {
SHA256_CTX *context_of(unsigned char *state) { return std::launder(reinterpret_cast<SHA256_CTX *>(state)); }
}  // namespace

Sha256::Sha256() {
  static_assert(sizeof(SHA256_CTX) <= 128 && alignof(SHA256_CTX) <= 16);
  ok_ = SHA256_Init(new (state_) SHA256_CTX) == 1;
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (ok_ && !bytes.empty()) ok_ = SHA256_Update(context_of(state_), bytes.data(), bytes.size()) == 1;
}

std::optional<std::array<unsigned char, 32>> Sha256::finish() {
  std::array<unsigned char, 32> digest{};
  if (!ok_ || SHA256_Final(digest.data(), context_of(state_)) != 1) return std::nullopt;
  ok_ = false;
  return digest;
}

#else

namespace {
EVP_MD_CTX *&context_of(unsigned char *state) { return *std::launder(reinterpret_cast<EVP_MD_CTX **>(state)); }
}  // namespace

Sha256::Sha256() {
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  new (state_) EVP_MD_CTX *(context);
  ok_ = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_of(state_)); }

void Sha256::update(std::string_view bytes) {
  if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(context_of(state_), bytes.data(), bytes.size()) == 1;
}

std::optional<std::array<unsigned char, 32>> Sha256::finish() {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(context_of(state_), digest.data(), &length) != 1 || length != digest.size())
    return std::nullopt;
  ok_ = false;
  return digest;
}

#endif

}  // namespace quelp::core
