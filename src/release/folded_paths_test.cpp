#include "release/folded_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace kvt {
namespace {

TEST(FoldedSetTest, FindsEveryTextAfterGrowingAndNamesTheFirstOwner) {
  FoldedPaths paths;
  for (int i = 0; i < 3000; ++i) paths.Add("Data/Folder" + std::to_string(i % 1000) + "/File");
  // Starts with room for one: the table must grow many times over.
  FoldedSet set(paths, 1);
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::optional<size_t> owner = set.Insert(i, paths[i].size());
    if (i < 1000) {
      EXPECT_FALSE(owner.has_value()) << i;
    } else {
      EXPECT_EQ(owner, i % 1000) << "same text as an earlier path, ignoring case: " << i;
    }
    // Prefixes are texts of their own: "data/folderN" is not "data/folderN/file".
    EXPECT_EQ(set.Insert(i, 4), i == 0 ? std::nullopt : std::optional<size_t>(0));
  }
  EXPECT_EQ(set.Find("data/folder999/file"), 999u);
  EXPECT_EQ(set.Find("data"), 0u);
  EXPECT_EQ(set.Find("DATA"), std::nullopt) << "lookups take folded text";
  EXPECT_EQ(set.Find("data/folder1000/file"), std::nullopt);
  EXPECT_EQ(set.Find(""), std::nullopt);
}

}  // namespace
}  // namespace kvt
