/*
 * Forwards file system calls to the local file system, with a gate in front of the calls that
 * change something. Such a call first describes itself to Change, which counts and logs it and
 * decides its fate; TRY returns an injected error before the local call is reached, so a failed
 * change leaves the disk untouched. Reads, HoldForMove and StartFlush skip the gate and take no
 * number. The count is atomic, while the log and the flush record share one mutex.
 */
#include "testing/faulty_file_system.h"

#include "base/format.h"

namespace kvt::test {
namespace {

platform::FileSystem& Local() { return platform::LocalFileSystem(); }

}  // namespace

std::vector<std::string> FaultyFileSystem::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// The hooks run outside mu_, so a hook may itself call Log() or flushed() without deadlocking on
// the non-recursive mutex.
Status FaultyFileSystem::Change(std::string what) {
  if (before_change) before_change(what);
  const int64_t n = count_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    log_.push_back(what);
  }
  // With fail_at_ 2, kFailOne fails only change 2, while kStopAt fails 2, 3, 4 and so on. A match
  // by fail_if fails that change alone, even in kStopAt mode, and fail_if is not asked when the
  // number already decided.
  const bool fails = (fail_at_ >= 0 && (n == fail_at_ || (mode_ == Mode::kStopAt && n > fail_at_))) ||
                     (fail_if && fail_if(what));
  if (fails) return Fail(Errorf("injected failure of change %d: %s", n, what));
  return {};
}

Result<std::string> FaultyFileSystem::ReadFile(std::string_view path) { return Local().ReadFile(path); }
Result<platform::File> FaultyFileSystem::OpenRead(std::string_view path) {
  if (before_read) before_read(path);
  return Local().OpenRead(path);
}
Result<int64_t> FaultyFileSystem::FileSize(std::string_view path) { return Local().FileSize(path); }
std::vector<int64_t> FaultyFileSystem::FileSizes(std::string_view dir,
                                                 std::span<const std::string_view> rel_paths) {
  return Local().FileSizes(dir, rel_paths);
}
bool FaultyFileSystem::FileExists(std::string_view path) { return Local().FileExists(path); }
platform::DirListing FaultyFileSystem::ListDir(std::string_view path) { return Local().ListDir(path); }
std::vector<std::string> FaultyFileSystem::WalkFiles(std::string_view root) { return Local().WalkFiles(root); }
Result<platform::DiskSpace> FaultyFileSystem::FreeSpace(std::string_view path) {
  return Local().FreeSpace(path);
}

Result<platform::MoveHold> FaultyFileSystem::HoldForMove(std::string_view path) {
  if (before_hold) TRY(before_hold(path));
  return Local().HoldForMove(path);
}

// The opening is what counts as the change; what is then written through the returned file adds
// nothing to the count.
Result<platform::File> FaultyFileSystem::OpenWrite(std::string_view path) {
  TRY(Change("OpenWrite " + std::string(path)));
  return Local().OpenWrite(path);
}
Status FaultyFileSystem::WriteFileDurably(std::string_view path, std::string_view data, uint32_t mode) {
  TRY(Change("WriteFileDurably " + std::string(path)));
  return Local().WriteFileDurably(path, data, mode);
}
Status FaultyFileSystem::MakeDirs(std::string_view path) {
  TRY(Change("MakeDirs " + std::string(path)));
  return Local().MakeDirs(path);
}
Status FaultyFileSystem::RenameReplace(std::string_view from, std::string_view to) {
  TRY(Change("RenameReplace " + std::string(from) + " -> " + std::string(to)));
  return Local().RenameReplace(from, to);
}
Status FaultyFileSystem::RemoveFile(std::string_view path) {
  TRY(Change("RemoveFile " + std::string(path)));
  return Local().RemoveFile(path);
}
Status FaultyFileSystem::RemoveAll(std::string_view path) {
  TRY(Change("RemoveAll " + std::string(path)));
  return Local().RemoveAll(path);
}
Status FaultyFileSystem::HardLink(std::string_view target, std::string_view link) {
  TRY(Change("HardLink " + std::string(target) + " -> " + std::string(link)));
  return Local().HardLink(target, link);
}
Status FaultyFileSystem::MarkExecutable(std::string_view path) {
  TRY(Change("MarkExecutable " + std::string(path)));
  return Local().MarkExecutable(path);
}
Status FaultyFileSystem::SyncDir(std::string_view dir) {
  TRY(Change("SyncDir " + std::string(dir)));
  return Local().SyncDir(dir);
}
void FaultyFileSystem::StartFlush(std::string_view path) { Local().StartFlush(path); }
Status FaultyFileSystem::FlushFiles(std::span<const std::string> files,
                                    std::span<const std::string> folders) {
  // A whole batch is one change, however many files it names, so it fails or goes through as a
  // unit.
  TRY(Change(Sprintf("FlushFiles %d files, %d folders", files.size(), folders.size())));
  {
    // Recorded once the gate has let the batch through but before the local flush runs, so a batch
    // whose real flush fails is listed too.
    std::lock_guard lock(mu_);
    flushed_.files.insert(flushed_.files.end(), files.begin(), files.end());
    flushed_.folders.insert(flushed_.folders.end(), folders.begin(), folders.end());
  }
  return Local().FlushFiles(files, folders);
}

FaultyFileSystem::Flushed FaultyFileSystem::flushed() const {
  std::lock_guard lock(mu_);
  return flushed_;
}

}  // namespace kvt::test
