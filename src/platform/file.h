// File: one open file, read or written in place through an explicit position.
// Used where a file is filled piece by piece and must survive between runs
// (resumable downloads). Every failure is an Error naming the operation and
// the path; "does not exist" failures have the kNotFound kind.
//
// A File belongs to one thread at a time; it may be moved between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kvt::platform {

class File {
 public:
  // Opens an existing file for reading, positioned at its start.
  static Result<File> OpenRead(std::string_view path);

  // Opens an existing regular file for reading, positioned at its start,
  // for a path that anyone may have put something else at (a store folder,
  // a trust anchor named on the command line). The open itself never
  // blocks: a FIFO or a device (a link to /dev/zero, a named pipe) fails
  // with "<path> is not a regular file" instead of waiting for a writer or
  // giving bytes without end. A folder fails as reading it would ("read
  // <path>: is a directory" on POSIX; Windows refuses to open it). A link
  // to a regular file is followed wherever it leads. Open failures as
  // OpenRead gives them.
  static Result<File> OpenReadRegular(std::string_view path);

  // Opens path for reading and writing, positioned at its start, creating an
  // ordinary writable file (permission bits 0666 before the process mask,
  // where modes exist) when it does not exist. An existing file is never
  // truncated on opening.
  static Result<File> OpenWrite(std::string_view path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file if still open; a failure to close is ignored.
  ~File();

  // Moves to the end; returns the new position, that is the file's size.
  Result<int64_t> SeekEnd();
  // Moves to offset bytes from the start.
  Status Seek(int64_t offset);
  // Cuts or extends the file to size bytes; the position does not move.
  Status Truncate(int64_t size);
  // The file's size in bytes.
  Result<int64_t> Size() const;

  // Reads up to buf.size() bytes at the position; 0 at the end of the file.
  Result<size_t> Read(std::span<char> buf);
  // Writes all of data at the position.
  Status Write(std::string_view data);

  // Flushes the file's data to the storage device.
  Status Sync();
  // Closes now, reporting what the close found (some file systems report a
  // failed earlier write only here). The File is closed even on failure.
  Status Close();

  const std::string& path() const { return path_; }

 private:
  File(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  // A descriptor on POSIX, a HANDLE on Windows; -1 once closed.
  intptr_t handle_ = -1;
  std::string path_;
};

}  // namespace kvt::platform
