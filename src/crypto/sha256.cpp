/*
 * Computes SHA-256 through libgcrypt, either in pieces with a Sha256 object or in one call with
 * Sha256Sum. The object owns one digest context, kept as an untyped pointer that Handle casts
 * back. Both routes run EnsureGcrypt before their first library call.
 */
#include "crypto/sha256.h"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/gcrypt_init.h"

namespace kvt {
namespace {

gcry_md_hd_t Handle(void* h) { return static_cast<gcry_md_hd_t>(h); }

}  // namespace

Sha256::Sha256() : handle_(nullptr) {
  crypto_internal::EnsureGcrypt();
  gcry_md_hd_t h = nullptr;
  // Opening a plain (non-HMAC, non-secure) SHA-256 context fails only when
  // memory is exhausted, where libgcrypt itself would abort on the next call.
  if (gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0) {
    std::fputs("libgcrypt: cannot open a SHA-256 context\n", stderr);
    std::abort();
  }
  handle_ = h;
}

Sha256::~Sha256() {
  if (handle_ != nullptr) gcry_md_close(Handle(handle_));
}

// The source is left with a null handle, so the context is closed once; a moved-from object may
// only be destroyed or assigned to.
Sha256::Sha256(Sha256&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-move would close the context and then keep the stale handle.
  if (this != &other) {
    if (handle_ != nullptr) gcry_md_close(Handle(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void Sha256::Update(std::string_view data) { Update(data.data(), data.size()); }

void Sha256::Update(const void* data, size_t n) {
  // An empty view may hold a null pointer, so zero-length input never reaches the library.
  if (n > 0) gcry_md_write(Handle(handle_), data, n);
}

Sha256Digest Sha256::Final() {
  Sha256Digest out;
  // gcry_md_read finishes the hash and returns a pointer into the context's own buffer, so the
  // digest must be copied out before the reset. After the reset the object can hash a new message.
  std::memcpy(out.data(), gcry_md_read(Handle(handle_), GCRY_MD_SHA256), out.size());
  gcry_md_reset(Handle(handle_));
  return out;
}

Sha256Digest Sha256Sum(std::string_view data) {
  crypto_internal::EnsureGcrypt();
  Sha256Digest out;
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), data.data(), data.size());
  return out;
}

}  // namespace kvt
