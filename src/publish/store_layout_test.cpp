// Which paths are store files, and how each kind is cached.
#include "publish/store_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace kvt::publish {
namespace {

// Runs each path through ClassifyStoreFile and its expected kind through CacheControl. Many of the
// refused paths differ from a good one in a single point, such as the folder, the ending or the
// place, so that one check of the classifier alone has to turn them away.
TEST(StoreLayoutTest, TellsStoreFilesApartAndCachesEachKind) {
  // 64 times 'a' makes a well-formed hash whose folder is "aa"; g differs from h so that a patch
  // has two distinct ends.
  const std::string h(64, 'a');
  const std::string g(64, 'b');
  // Spelled out again, as the .cpp keeps its constant in an unnamed namespace; a changed value
  // there fails here.
  constexpr const char* kYear = "public, max-age=31536000, immutable";
  struct Case {
    std::string rel;
    StoreFileKind kind;
    std::string cache_control;
  } cases[] = {
      {"objects/aa/" + h, StoreFileKind::kObject, kYear},
      {"patches/aa/" + h + "-" + g, StoreFileKind::kPatch, kYear},
      {"meta/" + h + ".kvtm", StoreFileKind::kMeta, kYear},
      {"root/12.kvtm", StoreFileKind::kRoot, kYear},
      {"patches/index/7.json", StoreFileKind::kPatchIndex, "max-age=300"},
      {"channels/beta/patches/index/7.json", StoreFileKind::kPatchIndex, "max-age=300"},
      {"rollout/3.kvtm", StoreFileKind::kRollout, "no-cache"},
      {"channels/beta/rollout/3.kvtm", StoreFileKind::kRollout, "no-cache"},
      {"timestamp.kvtm", StoreFileKind::kTimestamp, "no-cache"},
      {"channels/beta/timestamp.kvtm", StoreFileKind::kTimestamp, "no-cache"},
      // Not store files: never copied.
      {".kvtstore.lock", StoreFileKind::kOther, ""},
      {"objects/.incoming-1", StoreFileKind::kOther, ""},
      {"meta/.kvt-1.tmp", StoreFileKind::kOther, ""},
      {"objects/bb/" + h, StoreFileKind::kOther, ""},  // in another folder than its name's
      {"objects/aa/" + h + ".part", StoreFileKind::kOther, ""},
      {"meta/" + h, StoreFileKind::kOther, ""},
      {"root/x.kvtm", StoreFileKind::kOther, ""},
      {"channels/../timestamp.kvtm", StoreFileKind::kOther, ""},
      {"channels/beta/meta/" + h + ".kvtm", StoreFileKind::kOther, ""},
      {"channels/.x/timestamp.kvtm", StoreFileKind::kOther, ""},
      {"README", StoreFileKind::kOther, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(ClassifyStoreFile(c.rel), c.kind);
    // Takes the expected kind, not the classifier's answer, so a wrong kind does not fail this
    // check too.
    EXPECT_EQ(CacheControl(c.kind), c.cache_control);
  }
}

}  // namespace
}  // namespace kvt::publish
