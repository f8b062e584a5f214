/*
 * Follows the root chain upward from version 1, then the pins from the timestamp to the snapshot
 * to the engine targets. Each root is checked before it replaces the one in the state, so the next
 * link is measured against a root already accepted. A pinned file is parsed only after its length
 * and hash match. The release signatures are checked last, against the final root, and their
 * outcome is kept as a flag instead of an error.
 */
#include "publish/store_state.h"

#include "base/format.h"
#include "crypto/sha256.h"
#include "publish/folder_store.h"
#include "release/content_address.h"
#include "release/envelope.h"
#include "release/file_ref.h"
#include "release/signatures.h"

namespace kvt::publish {
namespace {

// Length and hash are compared on the bytes just read, so the caller parses exactly what was
// checked. A missing file is an error here, unlike a missing timestamp, because a pin says that
// its target exists.
Result<std::string> ReadPinned(StoreWriter& store, std::string_view what, const FileRef& ref) {
  auto data = store.Read(MetaPath(ref.hash));
  if (!data) return Fail(Wrap(Sprintf("current %s", what), data.error()));
  if (data->size() != ref.length || Sha256Sum(*data) != ref.hash) {
    return Fail(Errorf("current %s %s does not match its pin", what, MetaPath(ref.hash)));
  }
  return data;
}

}  // namespace

Result<StoreState> LoadStore(std::string_view folder) {
  FolderStore store{std::string(folder)};
  return LoadStore(store);
}

Result<StoreState> LoadStore(StoreWriter& store) {
  StoreState st;
  auto anchor = store.Read("root/1.kvtm");
  if (!anchor) {
    if (Is(anchor.error(), ErrorKind::kNotFound)) {
      return Fail(Errorf("%s is not a store: it has no root/1.kvtm (kvtstore init makes one)",
                         store.Name()));
    }
    return Fail(std::move(anchor).error());
  }
  {
    TRY_ASSIGN(const Signed env, ParseSigned(*anchor, Role::kRoot));
    TRY_ASSIGN(st.root, ParseRoot(env.body));
    // The first root has no predecessor, so it is measured against its own keys and threshold; the
    // later roots build on it.
    TRY(RequireThreshold(env, st.root, Role::kRoot));
    st.root_file = *anchor;
  }
  // Probes by number and stops at the first gap: after version 3 it asks for root/4.kvtm, and when
  // that is absent a root/5.kvtm goes unread. Any other read error aborts, since taking it for the
  // end of the chain would pass off an older root as the newest.
  for (;;) {
    const std::string rel = Sprintf("root/%d.kvtm", st.root.version + 1);
    auto data = store.Read(rel);
    if (!data) {
      if (Is(data.error(), ErrorKind::kNotFound)) break;
      return Fail(std::move(data).error());
    }
    // The lambda gives TRY a scope of its own to return from, so each failure of this link gets
    // the file's path added below.
    const auto checked = [&]() -> Result<Root> {
      TRY_ASSIGN(const Signed env, ParseSigned(*data, Role::kRoot));
      TRY_ASSIGN(Root next, ParseRoot(env.body));
      TRY(RequireThreshold(env, st.root, Role::kRoot));
      TRY(RequireThreshold(env, next, Role::kRoot));
      if (next.version != st.root.version + 1) {
        return Fail(Errorf("carries version %d", next.version));
      }
      return next;
    }();
    if (!checked) return Fail(Wrap(rel, checked.error()));
    st.root = *checked;
    st.root_file = std::move(*data);
  }

  auto ts_file = store.Read("timestamp.kvtm");
  if (!ts_file) {
    // Roots without a timestamp are a valid state: the optionals stay empty and release_signed
    // stays false.
    if (Is(ts_file.error(), ErrorKind::kNotFound)) return st;
    return Fail(std::move(ts_file).error());
  }
  TRY_ASSIGN(const Signed ts_env, ParseSigned(*ts_file, Role::kTimestamp));
  TRY_ASSIGN(st.timestamp, ParseTimestamp(ts_env.body));
  st.timestamp_file = *ts_file;
  TRY_ASSIGN(const std::string snap_file, ReadPinned(store, "snapshot", st.timestamp->snapshot));
  TRY_ASSIGN(const Signed snap_env, ParseSigned(snap_file, Role::kSnapshot));
  TRY_ASSIGN(st.snapshot, ParseSnapshot(snap_env.body));
  st.snapshot_file = snap_file;
  TRY_ASSIGN(const std::string engine_file,
             ReadPinned(store, "engine targets", st.snapshot->targets));
  TRY_ASSIGN(const Signed engine_env, ParseSigned(engine_file, Role::kEngineTargets));
  TRY_ASSIGN(st.engine, ParseEngine(engine_env.body));
  st.release_signed = RequireThreshold(ts_env, st.root, Role::kTimestamp).has_value() &&
                      RequireThreshold(snap_env, st.root, Role::kSnapshot).has_value() &&
                      RequireThreshold(engine_env, st.root, Role::kEngineTargets).has_value();
  return st;
}

}  // namespace kvt::publish
