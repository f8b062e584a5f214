// Rollback: making the previous version current again by its record alone.
#include "base/format.h"
#include "base/time_format.h"
#include "install/installer.h"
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
  Current next;
  next.version = prev.version;
  next.build_id = prev.build_id;
  next.dir = prev.dir;
  next.entry = prev.entry;
  next.installed_at = FormatRFC3339(std::chrono::system_clock::now());
  next.previous = PreviousVersion{cur->version, cur->dir, cur->build_id, cur->entry};
  TRY(WriteCurrent(*fs_, layout_, next));
  return next;
}

}  // namespace kvt
