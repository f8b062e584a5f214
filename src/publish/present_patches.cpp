/*
 * Merges the records of the store's patch indexes into one map at the first query and answers from
 * that map afterwards, so an index written later goes unseen by the same object.
 */
#include "publish/present_patches.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace kvt::publish {

namespace {
constexpr std::string_view kIndexFolder = "patches/index";
}  // namespace

Status PresentPatches::ReadIndexes() {
  read_ = true;
  TRY_ASSIGN(const std::vector<std::string> names, store_.List(kIndexFolder));
  for (const std::string& name : names) {
    if (!name.ends_with(".json")) continue;
    const auto text = store_.Read(std::string(kIndexFolder) + "/" + name);
    if (!text) continue;
    const auto index = ParsePatchIndex(*text);
    if (!index) continue;
    // Indexes of different releases can record different bytes for one pair, so records are
    // appended, not overwritten.
    for (const auto& [key, file] : index->patches) recorded_[key].push_back(file);
  }
  return {};
}

Result<bool> PresentPatches::Sound(const std::pair<Bytes32, Bytes32>& key, const PatchFile& found) {
  if (!read_) TRY(ReadIndexes());
  const auto it = recorded_.find(key);
  if (it == recorded_.end()) return false;
  // Matching any one record is enough, whichever index it came from.
  return std::find(it->second.begin(), it->second.end(), found) != it->second.end();
}

}  // namespace kvt::publish
