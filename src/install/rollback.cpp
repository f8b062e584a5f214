// Rollback: making the previous version current again by its record alone,
// and holding it there when asked to.
#include "base/format.h"
#include "base/time_format.h"
#include "install/hold.h"
#include "install/installer.h"
#include "install/kept_engine.h"
#include "release/safe_path.h"

namespace kvt {

Result<Current> Installer::Rollback() const {
  const std::optional<Current> cur = ReadCurrent();
  // ReadCurrent vouches for the current folder only. A previous folder or
  // entry that leaves the install folder would be recorded as current and
  // then read back as nothing installed (or launch a program from outside),
  // so it counts as no previous version at all.
  if (!cur || !cur->previous || !SafeRelPath(cur->previous->dir) ||
      (!cur->previous->entry.empty() && !SafeRelPath(cur->previous->entry))) {
    return Fail("no previous version is kept");
  }
  const PreviousVersion& prev = *cur->previous;
  if (!fs_->FileExists(layout_.Path(prev.dir + "/" + prev.entry))) {
    return Fail(Errorf("previous version %s is incomplete", prev.dir));
  }
  // A held version is verified, repaired and launched by its own signed
  // file list, which the store no longer serves as its newest: without it
  // the hold could not be kept, so it is refused before anything changes.
  if (settings_.hold && !HasKeptEngine(*fs_, layout_, prev.dir)) {
    return Fail(Errorf("cannot hold engine v%d: its signed metadata is not kept", prev.version));
  }
  Current next;
  next.version = prev.version;
  next.build_id = prev.build_id;
  next.dir = prev.dir;
  next.entry = prev.entry;
  next.channel = prev.channel;
  next.installed_at = FormatRFC3339(std::chrono::system_clock::now());
  next.previous = PreviousVersion{cur->version, cur->dir, cur->build_id, cur->entry, cur->channel};
  TRY(WriteCurrent(*fs_, layout_, next));
  if (settings_.hold) TRY(WriteHold(*fs_, layout_, {cur->channel, cur->version, cur->build_id}));
  return next;
}

}  // namespace kvt
