/*
 * Checks, over a real folder store, that a channel source reads a channel's own files from its
 * folder when it has one and from the top level otherwise, while shared files keep their path.
 */
#include "store/channel_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/dir_source.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

std::string Read(Source& src, std::string_view rel) {
  const auto got = src.Fetch(Context(), rel, 1024);
  // Errors and absent files become text too, so a failed comparison shows what happened.
  if (!got) return "error: " + got.error().text();
  return got->found ? got->data : "(not found)";
}

TEST(ChannelSourceTest, ChannelFilesComeFromTheChannelsFolderWhenItHasOne) {
  test::TempDir dir("channelsource");
  for (const char* rel : {"timestamp.kvtm", "rollout/3.kvtm", "patches/index/3.json"}) {
    test::WriteAll(dir.Dir() / rel, std::string("top ") + rel);
    test::WriteAll(dir.Dir() / "channels/beta" / rel, std::string("beta ") + rel);
  }
  test::WriteAll(dir.Dir() / "meta/ab.kvtm", "shared meta");
  // A decoy: reading it would mean that meta/ was given the channel's prefix although it is
  // shared.
  test::WriteAll(dir.Dir() / "channels/beta/meta/ab.kvtm", "not read");
  const auto base = std::make_shared<DirSource>(dir.Dir().string());

  const auto beta = MakeChannelSource(base, "beta");
  EXPECT_EQ(Read(*beta, "timestamp.kvtm"), "beta timestamp.kvtm");
  EXPECT_EQ(Read(*beta, "rollout/3.kvtm"), "beta rollout/3.kvtm");
  EXPECT_EQ(Read(*beta, "patches/index/3.json"), "beta patches/index/3.json");
  EXPECT_EQ(Read(*beta, "meta/ab.kvtm"), "shared meta");
  EXPECT_EQ(beta->LocalPath("objects/ab/ab12"), base->LocalPath("objects/ab/ab12"));

  // A channel the store serves at its top level has no folder of its own.
  const auto stable = MakeChannelSource(base, "stable");
  // The first read looks for the channel's own timestamp, finds none, and the source keeps the
  // empty prefix for the next read.
  EXPECT_EQ(Read(*stable, "timestamp.kvtm"), "top timestamp.kvtm");
  EXPECT_EQ(Read(*stable, "rollout/3.kvtm"), "top rollout/3.kvtm");
}

}  // namespace
}  // namespace kvt
