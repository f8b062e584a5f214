// The machine's file system: every call goes straight to the platform's own
// function of the same name.
#include "platform/file_system.h"
#include "platform/flush_files.h"

namespace kvt::platform {
namespace {

// Holds no state of its own. The calls are qualified with platform:: because inside the class a
// bare ReadFile(path) would find the member itself and recurse without end.
class LocalFs final : public FileSystem {
 public:
  Result<std::string> ReadFile(std::string_view path) override { return platform::ReadFile(path); }
  // On POSIX this open does not check the kind of file, unlike OpenReadRegular, so opening a FIFO
  // waits for a writer.
  Result<File> OpenRead(std::string_view path) override { return File::OpenRead(path); }
  Result<int64_t> FileSize(std::string_view path) override { return platform::FileSize(path); }
  std::vector<int64_t> FileSizes(std::string_view dir,
                                 std::span<const std::string_view> rel_paths) override {
    return platform::FileSizes(dir, rel_paths);
  }
  bool FileExists(std::string_view path) override { return platform::FileExists(path); }
  DirListing ListDir(std::string_view path) override { return platform::ListDir(path); }
  std::vector<std::string> WalkFiles(std::string_view root) override { return platform::WalkFiles(root); }
  Result<DiskSpace> FreeSpace(std::string_view path) override { return platform::FreeSpace(path); }
  Result<MoveHold> HoldForMove(std::string_view path) override {
    return platform::HoldForMove(path);
  }

  // On POSIX this creates a missing file but keeps the content of an existing one and starts at
  // offset 0, so shorter new data leaves the old tail unless the caller truncates.
  Result<File> OpenWrite(std::string_view path) override { return File::OpenWrite(path); }
  Status WriteFileDurably(std::string_view path, std::string_view data, uint32_t mode) override {
    return platform::WriteFileDurably(path, data, mode);
  }
  Status MakeDirs(std::string_view path) override { return platform::MakeDirs(path); }
  // The interface has no wait argument, so the default kWaitForHolders of 1000ms applies wherever
  // a rename can be held up.
  Status RenameReplace(std::string_view from, std::string_view to) override {
    return platform::RenameReplace(from, to);
  }
  Status RemoveFile(std::string_view path) override { return platform::RemoveFile(path); }
  Status RemoveAll(std::string_view path) override { return platform::RemoveAll(path); }
  Status HardLink(std::string_view target, std::string_view link) override {
    return platform::HardLink(target, link);
  }
  Status MarkExecutable(std::string_view path) override { return platform::MarkExecutable(path); }
  Status SyncDir(std::string_view dir) override { return platform::SyncDir(dir); }
  // Returns no status, so a caller that needs to know the data was flushed must still call
  // FlushFiles.
  void StartFlush(std::string_view path) override { platform::StartFlush(path); }
  Status FlushFiles(std::span<const std::string> files,
                    std::span<const std::string> folders) override {
    return platform::FlushFiles(files, folders);
  }
};

}  // namespace

// Built on the first call, which C++ makes safe when several threads arrive together. Every caller
// shares this one object and must not delete it.
FileSystem& LocalFileSystem() {
  static LocalFs fs;
  return fs;
}

}  // namespace kvt::platform
