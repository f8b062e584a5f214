#include "install/current.h"

#include "base/json_read.h"
#include "base/json_writer.h"
#include "platform/write_atomic.h"
#include "release/safe_path.h"

namespace kvt {

std::string CurrentJSON(const Current& cur, int indent) {
  JsonWriter w(indent);
  w.BeginObject()
      .Member("version", cur.Version)
      .Member("buildId", cur.BuildID)
      .Member("dir", cur.Dir)
      .Member("entry", cur.Entry);
  if (cur.Previous) {
    const PreviousVersion& p = *cur.Previous;
    w.Key("previous")
        .BeginObject()
        .Member("version", p.Version)
        .Member("dir", p.Dir)
        .Member("buildId", p.BuildID)
        .Member("entry", p.Entry)
        .EndObject();
  }
  w.Member("installedAt", cur.InstalledAt).EndObject();
  return w.str();
}

std::optional<Current> ParseCurrent(std::string_view text) {
  const auto doc = ParseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Current cur;
  bool ok = ReadField(*doc, "version", cur.Version).has_value();
  ok &= ReadField(*doc, "buildId", cur.BuildID).has_value();
  ok &= ReadField(*doc, "dir", cur.Dir).has_value();
  ok &= ReadField(*doc, "entry", cur.Entry).has_value();
  ok &= ReadField(*doc, "installedAt", cur.InstalledAt).has_value();
  if (const JsonValue* prev = FindMember(*doc, "previous"); prev != nullptr && !prev->is_null()) {
    if (!prev->is_object()) return std::nullopt;
    PreviousVersion p;
    ok &= ReadField(*prev, "version", p.Version).has_value();
    ok &= ReadField(*prev, "dir", p.Dir).has_value();
    ok &= ReadField(*prev, "buildId", p.BuildID).has_value();
    ok &= ReadField(*prev, "entry", p.Entry).has_value();
    cur.Previous = p;
  }
  if (!ok || cur.Dir.empty() || !SafeRelPath(cur.Dir)) return std::nullopt;
  return cur;
}

std::optional<Current> ReadCurrent(const InstallLayout& layout) {
  const auto text = platform::ReadFile(layout.CurrentFile());
  if (!text) return std::nullopt;
  return ParseCurrent(*text);
}

Status WriteCurrent(platform::FileSystem& fs, const InstallLayout& layout, const Current& cur) {
  return platform::WriteAtomic(fs, layout.CurrentFile(), CurrentJSON(cur, 2));
}

}  // namespace kvt
