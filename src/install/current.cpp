/*
 * Turns the record of the installed version into JSON and back, and reads and replaces it on disk.
 * WriteCurrent serialises through CurrentJSON, and ReadCurrent passes the file's text to
 * ParseCurrent, so to a caller an undecodable record looks the same as no file. The rule on dir is
 * applied on reading only: a record written with an empty dir reads back as nothing.
 */
#include "install/current.h"

#include "base/json_read.h"
#include "base/json_writer.h"
#include "platform/write_atomic.h"
#include "release/safe_path.h"

namespace kvt {

std::string CurrentJSON(const Current& cur, int indent) {
  JsonWriter w(indent);
  w.BeginObject()
      .Member("version", cur.version)
      .Member("buildId", cur.build_id)
      .Member("dir", cur.dir)
      .Member("entry", cur.entry);
  if (!cur.channel.empty()) w.Member("channel", cur.channel);
  if (cur.previous) {
    const PreviousVersion& p = *cur.previous;
    w.Key("previous")
        .BeginObject()
        .Member("version", p.version)
        .Member("dir", p.dir)
        .Member("buildId", p.build_id)
        .Member("entry", p.entry);
    if (!p.channel.empty()) w.Member("channel", p.channel);
    w.EndObject();
  }
  w.Member("installedAt", cur.installed_at).EndObject();
  return w.str();
}

std::optional<Current> ParseCurrent(std::string_view text) {
  const auto doc = ParseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Current cur;
  // A missing member passes and leaves its field at the default, so {"dir":"game/7"} decodes with
  // version 0. A member of the wrong type clears ok, and no later read can set it again.
  bool ok = ReadField(*doc, "version", cur.version).has_value();
  ok &= ReadField(*doc, "buildId", cur.build_id).has_value();
  ok &= ReadField(*doc, "dir", cur.dir).has_value();
  ok &= ReadField(*doc, "entry", cur.entry).has_value();
  ok &= ReadField(*doc, "channel", cur.channel).has_value();
  ok &= ReadField(*doc, "installedAt", cur.installed_at).has_value();
  // A null previous counts as absent; any other value that is not an object rejects the whole
  // record.
  if (const JsonValue* prev = FindMember(*doc, "previous"); prev != nullptr && !prev->is_null()) {
    if (!prev->is_object()) return std::nullopt;
    PreviousVersion p;
    ok &= ReadField(*prev, "version", p.version).has_value();
    ok &= ReadField(*prev, "dir", p.dir).has_value();
    ok &= ReadField(*prev, "buildId", p.build_id).has_value();
    ok &= ReadField(*prev, "entry", p.entry).has_value();
    ok &= ReadField(*prev, "channel", p.channel).has_value();
    cur.previous = p;
  }
  if (!ok || cur.dir.empty() || !SafeRelPath(cur.dir)) return std::nullopt;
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
