// HoldForMove on POSIX: nothing can keep a file from being renamed, so a
// hold is only the check that the file is there.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/move_hold.h"
#include "platform/posix/sys_error.h"

namespace kvt::platform {

MoveHold& MoveHold::operator=(MoveHold&& other) noexcept {
  handle_ = other.handle_;
  other.handle_ = -1;
  return *this;
}

void MoveHold::Release() { handle_ = -1; }

Result<MoveHold> HoldForMove(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) return Fail(SysError("open", path, errno));
  return MoveHold();
}

}  // namespace kvt::platform
