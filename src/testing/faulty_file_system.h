// FaultyFileSystem: the machine's file system with one change made to fail.
// Every call that changes something is counted; the one numbered fail_at
// (from 0) returns an error instead of happening, and every other call goes
// through. A run with no failure tells how many changes an operation makes,
// so a test can then fail each of them in turn. In the kStopAt mode every
// change from fail_at on fails too, as if the process had been killed right
// after the change before it: nothing the operation does to clean up after
// the failure reaches the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace kvt::test {

class FaultyFileSystem final : public platform::FileSystem {
 public:
  enum class Mode { kFailOne, kStopAt };

  // fail_at below 0: nothing fails.
  explicit FaultyFileSystem(int64_t fail_at = -1, Mode mode = Mode::kFailOne)
      : fail_at_(fail_at), mode_(mode) {}

  // Called with the path before every OpenRead, from the reading thread;
  // lets a test see when, and on how many threads at once, files are read.
  // Set before first use.
  std::function<void(std::string_view path)> before_read;

  // Called with each change's description (as Log has it) before the
  // change is made or failed; lets a program take its time between
  // changes. Set before first use.
  std::function<void(std::string_view what)> before_change;

  // Called with each change's description; a change it returns true for
  // fails as the one numbered fail_at does, whatever its number: for a
  // change whose place among others made at once is not fixed. Set before
  // first use.
  std::function<bool(std::string_view what)> fail_if;

  // Called with the path before every HoldForMove; an error it returns is
  // the call's, as if another program held the file. Set before first use.
  std::function<Status(std::string_view path)> before_hold;

  // The changes asked for so far, the failed one included.
  int64_t changes() const { return count_.load(); }
  // What each change was, in order ("RenameReplace <from> -> <to>").
  std::vector<std::string> Log() const;
  // What the FlushFiles calls that went through were given, in order.
  struct Flushed {
    std::vector<std::string> files;
    std::vector<std::string> folders;
  };
  Flushed flushed() const;

  Result<std::string> ReadFile(std::string_view path) override;
  Result<platform::File> OpenRead(std::string_view path) override;
  Result<int64_t> FileSize(std::string_view path) override;
  std::vector<int64_t> FileSizes(std::string_view dir,
                                 std::span<const std::string_view> rel_paths) override;
  bool FileExists(std::string_view path) override;
  platform::DirListing ListDir(std::string_view path) override;
  std::vector<std::string> WalkFiles(std::string_view root) override;
  Result<platform::DiskSpace> FreeSpace(std::string_view path) override;
  Result<platform::MoveHold> HoldForMove(std::string_view path) override;

  Result<platform::File> OpenWrite(std::string_view path) override;
  Status WriteFileDurably(std::string_view path, std::string_view data, uint32_t mode) override;
  Status MakeDirs(std::string_view path) override;
  Status RenameReplace(std::string_view from, std::string_view to) override;
  Status RemoveFile(std::string_view path) override;
  Status RemoveAll(std::string_view path) override;
  Status HardLink(std::string_view target, std::string_view link) override;
  Status MarkExecutable(std::string_view path) override;
  Status SyncDir(std::string_view dir) override;
  void StartFlush(std::string_view path) override;
  Status FlushFiles(std::span<const std::string> files,
                    std::span<const std::string> folders) override;

 private:
  // Counts a change and tells whether it is the one to fail; the error to
  // return then.
  Status Change(std::string what);

  const int64_t fail_at_;
  const Mode mode_;
  std::atomic<int64_t> count_{0};
  mutable std::mutex mu_;
  std::vector<std::string> log_;
  Flushed flushed_;
};

}  // namespace kvt::test
