// ByteReader and ByteSink: the streaming seams through which files, downloads
// and decoders pass bytes in fixed-size pieces, so memory never grows with
// the size of what flows through. Implementations belong to one thread at a
// time. StringReader and StringSink serve tests and small in-memory data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to out.size() bytes into out and returns how many it read. It
  // returns 0 only at the end of the stream (or when out is empty); after an
  // error the stream's state is unspecified.
  virtual Result<size_t> Read(std::span<char> out) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of data or fails.
  virtual Status Write(std::string_view data) = 0;
};

// A sink that can judge what it took only once told that it has ended: a
// decoder, a patch being applied.
class EndingSink : public ByteSink {
 public:
  // What was written is all there is; fails when that is not a whole stream.
  virtual Status Finish() = 0;
};

// Reads a text it does not own; the text must outlive the reader.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> out) override {
    const size_t n = std::min(out.size(), data_.size());
    if (n > 0) std::memcpy(out.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// Collects everything written into one string.
class StringSink : public ByteSink {
 public:
  Status Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace kvt
