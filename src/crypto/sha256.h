// SHA-256, streamed or in one call. The hash of every file, object and
// metadata file goes through here. A Sha256 object belongs to one thread at a
// time; Sha256Sum is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvt {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  // A moved-from hasher may only be destroyed or assigned to.
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  void Update(const void* data, size_t n);

  // The digest of everything passed to Update since construction or the last
  // Final; the hasher then starts over empty.
  Sha256Digest Final();

 private:
  void* handle_;  // gcry_md_hd_t, kept opaque so callers need no libgcrypt headers
};

// The digest of data in one call.
Sha256Digest Sha256Sum(std::string_view data);

}  // namespace kvt
