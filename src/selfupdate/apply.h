// Applying a staged bootstrapper at start: the staged ".new" file, checked
// once more against its record, takes the running executable's name, and the
// running executable is kept as ".old". Runs at start-up, before any
// Installer exists and before anything else touches the install folder.
#pragma once

#include <string>

#include "base/error.h"
#include "install/install_layout.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace kvt {

// layout is the install's, exe the running executable's path (or, for a
// bootstrapper started from a set-aside file whose executable is missing,
// the path where it belongs: see SetAsideFrom), and every change goes
// through fs. First finishes what earlier applies left: files that earlier
// swaps retired are deleted, and an ".old" file of an earlier swap (each
// tried once, failing harmlessly while an earlier process still runs from
// it); or, when exe is missing because a swap that moved it aside was
// stopped half-way, the ".old" file takes its name back before the staged
// file is applied again.
//
// Before anything moves, the staged file is held for the move
// (FileSystem::HoldForMove), so that a program holding it open cannot leave
// exe empty between the two renames of a swap; and an ".old" file that could
// not be deleted is retired to RetiredPath(exe, <random tag>), since a
// program that still runs can be renamed but not replaced.
//
// How the staged file then takes exe's name is swap's choice: by one rename
// over it after keeping the previous program as a hard link at OldPath(exe)
// (kReplaceInPlace), or by moving the previous program to OldPath(exe)
// first (kMoveAsideFirst, the only way on Windows).
//
// Returns false when nothing is staged. Returns true when the staged file
// matched the layout's selfupdate.json and now sits at exe, with the
// previous executable at OldPath(exe) (unless the file system could not
// link it) and the record deleted.
//
// Errors:
//   "staged bootstrapper without a record; discarded"   the record cannot be
//       read or decoded; the staged file is deleted
//   "staged bootstrapper does not match its signed hash; discarded"   the
//       staged file cannot be hashed or differs from the record in hash or
//       size; the staged file and the record are deleted
//   "staged bootstrapper not swapped in; the next start tries again: " and
//       the error of the hold   another program holds the staged file open;
//       nothing moved
//   a rename error   nothing moved, or the swap was undone: exe is the
//       previous bootstrapper
// After either of the last two the staged file and the record stay for
// next time.
Result<bool> ApplyStagedSelfUpdate(platform::FileSystem& fs, const InstallLayout& layout,
                                   const std::string& exe,
                                   platform::ExecutableSwap swap = platform::kExecutableSwap);

}  // namespace kvt
