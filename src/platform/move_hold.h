// MoveHold: a file kept free to be renamed. On Windows a program that has a
// file open without delete sharing (a virus scanner looking at a file just
// written, a reader through the C runtime) keeps it from being renamed. A
// change that moves two files one after the other, and must not stop between
// them, takes a hold on the second before it moves the first: while the hold
// lasts nobody can open the file in a way that blocks its rename, and taking
// it fails while somebody has. On POSIX an open file never blocks a rename,
// and a hold only checks that the file is there.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kvt::platform {

class MoveHold {
 public:
  MoveHold() = default;  // holds nothing
  MoveHold(MoveHold&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  MoveHold& operator=(MoveHold&& other) noexcept;
  MoveHold(const MoveHold&) = delete;
  MoveHold& operator=(const MoveHold&) = delete;
  // Lets go of the file (under whatever name it has by then).
  ~MoveHold() { Release(); }

  void Release();

 private:
  friend Result<MoveHold> HoldForMove(std::string_view path);
  explicit MoveHold(intptr_t handle) : handle_(handle) {}

  intptr_t handle_ = -1;  // a HANDLE on Windows; unused on POSIX
};

// Takes a hold on the existing file at path; the file itself may be renamed
// (by RenameReplace) while held. While another program keeps the file open
// in a way that blocks its rename, this is tried again for about a second,
// as RenameReplace is, and then fails with "open <path>: <reason> (still so
// after retrying for 1000ms: another program may hold the file open)". A
// missing file fails at once, with the not-found kind.
Result<MoveHold> HoldForMove(std::string_view path);

}  // namespace kvt::platform
