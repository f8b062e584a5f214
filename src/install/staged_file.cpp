#include "install/staged_file.h"

#include <utility>

#include "base/format.h"
#include "platform/path.h"
#include "platform/temp_name.h"

namespace kvt {
namespace {

// The most written and hashed at a time. A patch hands over its pieces of
// 8 MiB whole; written in one go, such a piece made the kernel prepare
// large blocks of pages for the file's cache, which on the bench machine
// cost 0.8-1.2 s of system time for a 512 MiB file against next to none in
// slices like this, which are also hashed while still in the CPU's cache.
constexpr size_t kWriteStep = 256 * 1024;

}  // namespace

Result<StagedFile> StagedFile::Create(platform::FileSystem& fs, const std::string& dst) {
  TRY(fs.MakeDirs(platform::DirName(dst)));
  std::string tmp = platform::TempPathBeside(dst);
  TRY_ASSIGN(platform::File file, fs.OpenWrite(tmp));
  StagedFile staged(fs, std::move(file), std::move(tmp), dst);
  TRY(staged.file_->Truncate(0));
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fs_(other.fs_),
      file_(std::move(other.file_)),
      tmp_(std::exchange(other.tmp_, {})),
      dst_(std::move(other.dst_)),
      sha_(std::move(other.sha_)),
      count_(other.count_) {
  other.file_.reset();
}

StagedFile::~StagedFile() {
  if (tmp_.empty()) return;
  file_.reset();
  // Nothing is left to tell of a file that no one will adopt.
  (void)fs_->RemoveFile(tmp_);
}

Status StagedFile::Write(std::string_view data) {
  while (!data.empty()) {
    const std::string_view slice = data.substr(0, kWriteStep);
    TRY(file_->Write(slice));
    sha_.Update(slice);
    count_ += static_cast<int64_t>(slice.size());
    data.remove_prefix(slice.size());
  }
  return {};
}

Status StagedFile::Restart() {
  TRY(file_->Truncate(0));
  TRY(file_->Seek(0));
  (void)sha_.Final();  // starts the hasher over
  count_ = 0;
  return {};
}

Status StagedFile::Commit(const EngineFile& f, bool flush, std::string_view what) {
  Status st = flush ? file_->Sync() : Status{};
  const Status closed = file_->Close();
  file_.reset();
  if (st && !closed) st = closed;
  if (!st) return st;  // the destructor deletes the temporary file
  if (sha_.Final() != f.hash || count_ != static_cast<int64_t>(f.size)) {
    return Fail(
        SecErr(Failure::kHashMismatch, "%s: %s file does not match the signed hash", f.path, what));
  }
  if (f.exec) TRY(fs_->MarkExecutable(tmp_));
  TRY(fs_->RenameReplace(tmp_, dst_));
  tmp_.clear();
  return {};
}

}  // namespace kvt
