// Applying a staged bootstrapper at start: the staged ".new" file, checked
// once more against its record, takes the running executable's name, and the
// running executable moves aside to ".old". Runs at start-up, before any
// Installer exists and before anything else touches the install folder.
#pragma once

#include <string>

#include "base/error.h"
#include "install/install_layout.h"
#include "platform/file_system.h"

namespace kvt {

// layout is the install's, exe the running executable's path, and every
// change goes through fs. First
// deletes an ".old" file of an earlier swap (failing harmlessly while an
// earlier process still runs from it).
//
// Returns false when nothing is staged. Returns true when the staged file
// matched the layout's selfupdate.json and now sits at exe, with the
// previous executable at OldPath(exe) and the record deleted.
//
// Errors:
//   "staged bootstrapper without a record; discarded"   the record cannot be
//       read or decoded; the staged file is deleted
//   "staged bootstrapper does not match its signed hash; discarded"   the
//       staged file cannot be hashed or differs from the record in hash or
//       size; the staged file and the record are deleted
//   a rename error   the swap failed and was undone: exe is the previous
//       bootstrapper, and the staged file and the record stay for next time
Result<bool> ApplyStagedSelfUpdate(platform::FileSystem& fs, const InstallLayout& layout,
                                   const std::string& exe);

}  // namespace kvt
