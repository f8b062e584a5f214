// A ByteSink over a platform file that hashes what passes through it; files
// are read with the store's FileReader.
#pragma once

#include "base/byte_stream.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "store/counting_reader.h"

namespace kvt {

// Writes to a file and to a SHA-256 hasher in the same pass, counting bytes.
class HashingFileSink : public ByteSink {
 public:
  explicit HashingFileSink(platform::File& f) : f_(f) {}
  Status Write(std::string_view data) override {
    TRY(f_.Write(data));
    sha_.Update(data);
    count_ += static_cast<int64_t>(data.size());
    return {};
  }
  int64_t count() const { return count_; }
  Sha256Digest Final() { return sha_.Final(); }

 private:
  platform::File& f_;
  Sha256 sha_;
  int64_t count_ = 0;
};

}  // namespace kvt
