// StagedFile: a signed file being written beside its destination under a
// temporary name, hashed in the same pass as it is written, which takes the
// destination's name only when its size and SHA-256 are the signed ones.
// Decoding an object, applying a patch and taking an object in as it
// arrives all end in one of these, so a file that does not match never
// reaches its destination name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "release/engine.h"

namespace kvt {

class StagedFile final : public ByteSink {
 public:
  // Creates the folders above dst and an empty temporary file beside it
  // (TempPathBeside).
  static Result<StagedFile> Create(platform::FileSystem& fs, const std::string& dst);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Deletes the temporary file unless it took its destination's name.
  ~StagedFile() override;

  // Appends data to the file and to the hash.
  Status Write(std::string_view data) override;
  // Empties the file and the hash, to be written again from the start.
  Status Restart();

  int64_t count() const { return count_; }

  // Ends the file: flushed to stable storage first with flush (otherwise
  // the caller makes it durable later), closed, and checked against f's
  // size and hash; then made executable for an Exec file and renamed to the
  // destination. A failed flush or close, or a mismatch, deletes the
  // temporary file; a mismatch fails as a HashMismatch security failure,
  // "<path>: <what> file does not match the signed hash".
  Status Commit(const EngineFile& f, bool flush, std::string_view what);

 private:
  StagedFile(platform::FileSystem& fs, platform::File file, std::string tmp, std::string dst)
      : fs_(&fs), file_(std::move(file)), tmp_(std::move(tmp)), dst_(std::move(dst)) {}

  platform::FileSystem* fs_;
  std::optional<platform::File> file_;
  std::string tmp_;  // empty once renamed or deleted
  std::string dst_;
  Sha256 sha_;
  int64_t count_ = 0;
};

}  // namespace kvt
