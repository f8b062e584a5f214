/*
 * Tells a store path's kind from its text alone, without touching a disk. ClassifyStoreFile first
 * turns away paths with a dot part, then picks a branch by the leading folder; a branch either
 * accepts the whole rest of the path or gives kOther. Files that a channel has of its own go to
 * ClassifyChannelFile, with channels/<name>/ cut off first. CacheControl maps the resulting kind
 * to a header value.
 */
#include "publish/store_layout.h"

#include "release/safe_path.h"

namespace kvt::publish {
namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

bool AllHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 10) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<N><suffix>" with N a version number.
bool Numbered(std::string_view name, std::string_view suffix) {
  // For "12.kvtm" the suffix takes 5 of the 7 characters and "12" is left. ends_with comes first,
  // so the subtraction cannot wrap below zero.
  return name.ends_with(suffix) && AllDigits(name.substr(0, name.size() - suffix.size()));
}

// rel with its hh/ folder matching the first two digits of name.
bool Sharded(std::string_view rest, std::string_view* name) {
  // Four characters are the least that fit: two digits, the slash and one character of name. The
  // size test keeps rest[2] in range, and *name is set only past this line.
  if (rest.size() < 4 || rest[2] != '/' || !AllHex(rest.substr(0, 2), 2)) return false;
  *name = rest.substr(3);
  return name->starts_with(rest.substr(0, 2));
}

bool DotPart(std::string_view rel) {
  size_t start = 0;
  while (start < rel.size()) {
    // Tests the first character of each part: in "channels/.x/timestamp.kvtm" the slash at 8 moves
    // start to 9, where the dot is found.
    if (rel[start] == '.') return true;
    const size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// A channel's own files, at the top level or below channels/<name>/.
StoreFileKind ClassifyChannelFile(std::string_view rel) {
  if (rel == "timestamp.kvtm") return StoreFileKind::kTimestamp;
  constexpr std::string_view kRollout = "rollout/";
  constexpr std::string_view kIndex = "patches/index/";
  if (rel.starts_with(kRollout) && Numbered(rel.substr(kRollout.size()), ".kvtm")) {
    return StoreFileKind::kRollout;
  }
  if (rel.starts_with(kIndex) && Numbered(rel.substr(kIndex.size()), ".json")) {
    return StoreFileKind::kPatchIndex;
  }
  return StoreFileKind::kOther;
}

}  // namespace

StoreFileKind ClassifyStoreFile(std::string_view rel) {
  if (DotPart(rel)) return StoreFileKind::kOther;
  std::string_view name;
  if (rel.starts_with("objects/")) {
    return Sharded(rel.substr(8), &name) && AllHex(name, 64) ? StoreFileKind::kObject
                                                             : StoreFileKind::kOther;
  }
  // Patch indexes belong to a channel, so they skip this branch and reach the ClassifyChannelFile
  // call at the end.
  if (rel.starts_with("patches/") && !rel.starts_with("patches/index/")) {
    if (!Sharded(rel.substr(8), &name)) return StoreFileKind::kOther;
    const size_t dash = name.find('-');
    // dash == 64 must be tested first: it proves that name has at least 65 characters, and
    // substr(65) throws on a shorter one.
    return dash == 64 && AllHex(name.substr(0, 64), 64) && AllHex(name.substr(65), 64)
               ? StoreFileKind::kPatch
               : StoreFileKind::kOther;
  }
  if (rel.starts_with("meta/")) {
    name = rel.substr(5);
    return name.ends_with(".kvtm") && AllHex(name.substr(0, name.size() - 5), 64)
               ? StoreFileKind::kMeta
               : StoreFileKind::kOther;
  }
  if (rel.starts_with("root/")) {
    return Numbered(rel.substr(5), ".kvtm") ? StoreFileKind::kRoot : StoreFileKind::kOther;
  }
  if (rel.starts_with("channels/")) {
    const std::string_view rest = rel.substr(9);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || !SafeName(rest.substr(0, slash))) {
      return StoreFileKind::kOther;
    }
    // Only a channel's own kinds can come back from here, so an object or a root below channels/
    // is kOther.
    return ClassifyChannelFile(rest.substr(slash + 1));
  }
  return ClassifyChannelFile(rel);
}

std::string_view CacheControl(StoreFileKind kind) {
  switch (kind) {
    case StoreFileKind::kObject:
    case StoreFileKind::kPatch:
    case StoreFileKind::kMeta:
    case StoreFileKind::kRoot:
      return kImmutable;
    case StoreFileKind::kPatchIndex:
      return "max-age=300";
    case StoreFileKind::kRollout:
    case StoreFileKind::kTimestamp:
      return "no-cache";
    case StoreFileKind::kOther:
      break;
  }
  return "";
}

}  // namespace kvt::publish
