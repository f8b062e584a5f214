// ObjectIntake: the bytes of a downloaded object or patch taken in once, as
// they reach the download cache (it is the download's DownloadTap) or as a
// folder store's object is read where it lies. They are hashed for the
// check against their signed (or indexed) hash and size and, where a file
// is to be made from them, turned into that file as they come (decoded, or
// applied as a patch) into a staged file beside its destination. Nothing is
// read back after a download: only what the download did not pass on (the
// part an earlier run left, or everything, from a store that passes on
// nothing) is read from the file, once.
//
// The staged file takes its destination's name only through Commit, which
// its owner calls once Matches has found the object whole and as signed, and
// which checks the file itself against its own signed hash and size; until
// then, and whatever fails, it is only a temporary file, deleted with the
// intake. Belongs to one thread (the one that calls Download).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_stream.h"
#include "base/error.h"
#include "crypto/sha256.h"
#include "install/staged_file.h"
#include "platform/file_system.h"
#include "release/bytes32.h"
#include "release/engine.h"
#include "store/source.h"

namespace kvt {

class ObjectIntake final : public DownloadTap {
 public:
  // Makes, from the bytes to come, a sink that turns them into the file's
  // bytes and writes those to out (the staged file); asked again whenever
  // the bytes start over.
  using Maker = std::function<Result<std::unique_ptr<EndingSink>>(ByteSink& out)>;

  // Takes in the bytes of the file at path (the partial download, or the
  // object itself).
  ObjectIntake(platform::FileSystem& fs, std::string path);
  ~ObjectIntake() override;
  ObjectIntake(const ObjectIntake&) = delete;
  ObjectIntake& operator=(const ObjectIntake&) = delete;

  // Also makes the file for dst from the bytes as they come, through the
  // sink make gives. Called before the first byte.
  void MakeFile(const std::string& dst, Maker make);

  void Continue(int64_t have) override;
  void Write(std::string_view data) override;

  // Takes in what it was not told of the file, up to the file's end
  // (telling progress, when set, of every read), and says whether all it
  // took is size bytes whose SHA-256 is hash. A file that cannot be read
  // does not match.
  bool Matches(uint64_t size, const Bytes32& hash, const Progress& progress = nullptr);

  // After Matches: ends making the file. The first failure met while
  // making it (a damaged stream, a full disk) is returned.
  Status Finish();

  // After Matches: Finish, unless done, then commits the file as f
  // (StagedFile::Commit; what names the kind of file in a mismatch).
  Status Commit(const EngineFile& f, bool flush, std::string_view what);

 private:
  // Starts everything over from the file's first byte.
  void Restart();
  // Hashes data and hands it to the maker.
  void Take(std::string_view data);
  // Reads the file from what was taken to `to` bytes, or to its end when
  // to is absent; false when it cannot.
  bool ReadOn(std::optional<int64_t> to, const Progress& progress);
  // Records the first failure of making the file.
  void Failed(Error e);

  platform::FileSystem& fs_;
  const std::string path_;
  Sha256 sha_;
  int64_t taken_ = 0;
  // The file's bytes were lost track of (a read of it failed): Matches
  // reads them all again.
  bool lost_ = false;

  std::string dst_;  // empty: no file is made
  Maker make_;
  std::optional<StagedFile> staged_;
  std::unique_ptr<EndingSink> maker_;
  std::optional<Error> failure_;
  bool finished_ = false;
};

}  // namespace kvt
