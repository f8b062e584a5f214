/*
 * Converts a Hold to JSON and back and keeps it in the layout's hold file. ReadHold hands the
 * file's text to ParseHold, so an unreadable file and an unusable record both come back as
 * nothing.
 */
#include "install/hold.h"

#include "base/json_read.h"
#include "base/json_writer.h"
#include "platform/write_atomic.h"

namespace kvt {

std::string HoldJSON(const Hold& hold) {
  JsonWriter w;
  w.BeginObject()
      .Member("channel", hold.channel)
      .Member("version", hold.version)
      .Member("buildId", hold.build_id)
      .EndObject();
  return w.str();
}

std::optional<Hold> ParseHold(std::string_view text) {
  const auto doc = ParseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Hold hold;
  // A missing member keeps its default and passes, while a wrong type fails. A record without a
  // version is therefore refused by the zero check below.
  bool ok = ReadField(*doc, "channel", hold.channel).has_value();
  ok &= ReadField(*doc, "version", hold.version).has_value();
  ok &= ReadField(*doc, "buildId", hold.build_id).has_value();
  if (!ok || hold.version == 0) return std::nullopt;
  return hold;
}

std::optional<Hold> ReadHold(platform::FileSystem& fs, const InstallLayout& layout) {
  const auto text = fs.ReadFile(layout.HoldFile());
  if (!text) return std::nullopt;
  return ParseHold(*text);
}

Status WriteHold(platform::FileSystem& fs, const InstallLayout& layout, const Hold& hold) {
  return platform::WriteAtomic(fs, layout.HoldFile(), HoldJSON(hold));
}

Status RemoveHold(platform::FileSystem& fs, const InstallLayout& layout) {
  if (!fs.FileExists(layout.HoldFile())) return {};
  return fs.RemoveFile(layout.HoldFile());
}

}  // namespace kvt
