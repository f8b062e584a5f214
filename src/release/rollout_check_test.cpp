/*
 * Runs RolloutCheck on a store folder and a state folder in a temporary directory, with signed
 * files and a fixed clock. SetUp writes engine targets v11 and v12 and fills trusted_ as if a
 * refresh had ended at v12; a test then writes rollout files and calls Decide. The state folder
 * lasts for the whole test, so a rollout saved by one call is what the next is compared with, and
 * the order of calls matters.
 */
#include "release/rollout_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "crypto/sha256.h"
#include "release/content_address.h"
#include "store/dir_source.h"
#include "testing/files.h"
#include "testing/metadata_fixtures.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

using test::ErrorText;
using test::Must;
using test::SignedFile;
using test::TestKey;

// Fixed, so that the expiry error can be compared as exact text; this second is 2027-01-15
// 08:00:00 UTC.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kLater = kNow + 86400;

// A store with engine targets v12 in a staged rollout and v11 before them;
// each test writes the rollout file it needs.
class RolloutCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The roles have different keys, so a file can be validly signed and still lack a signature
    // that counts for engine targets.
    trusted_.root = test::MakeRoot(1, kLater,
                                   {{Role::kRoot, 1, {TestKey(1)}},
                                    {Role::kTimestamp, 1, {TestKey(2)}},
                                    {Role::kSnapshot, 1, {TestKey(3)}},
                                    {Role::kEngineTargets, 1, {TestKey(4)}}});
    fallback_ = PutEngine(11, "stable", false);
    trusted_.snapshot.targets = PutEngine(12, "stable", true);
    trusted_.engine.version = 12;
  }

  // Stores signed engine targets under a path made from their hash and returns the reference that
  // pins them. Version 12 also becomes the trusted engine, so its marker is the one Decide looks
  // for.
  FileRef PutEngine(uint32_t version, const std::string& channel, bool governed) {
    Engine e = test::SampleEngine();
    e.version = version;
    e.expires = kLater;
    e.channel = channel;
    // Added last, so that a test can drop the marker with pop_back.
    if (governed) e.components.push_back(Component{std::string(kRolloutMarker), "", {}});
    const std::string file = SignedFile(Role::kEngineTargets, Must(e.Bytes()), {TestKey(4)});
    const FileRef ref{Sha256Sum(file), static_cast<uint32_t>(file.size()), version};
    test::WriteAll(dir_.Dir() / "store" / MetaPath(ref.hash), file);
    if (version == 12) trusted_.engine = e;
    return ref;
  }

  Rollout Sample(uint32_t share) const {
    Rollout r;
    r.version = 2;
    r.expires = kLater;
    r.release = trusted_.snapshot.targets;
    r.share = share;
    r.fallback = fallback_;
    return r;
  }

  // Written at the path for v12 whatever release r names, so Decide also finds a rollout that is
  // for another release.
  void PutRollout(const Rollout& r, const SigningKey& key = TestKey(4)) {
    test::WriteAll(dir_.Dir() / "store" / RolloutPath(12),
                   SignedFile(Role::kRollout, Must(r.Bytes()), {key}));
  }

  // Builds a new RolloutCheck on each call, so only the file in the state folder carries over from
  // one call to the next.
  Result<RolloutDecision> Decide(std::string_view device = "device-1") {
    DirSource store((dir_.Dir() / "store").string());
    RolloutCheck check;
    check.store = &store;
    check.dir = (dir_.Dir() / "state").string();
    check.now = [] { return SystemTime(std::chrono::seconds(kNow)); };
    return check.Decide(Context(), trusted_, device);
  }

  test::TempDir dir_{"rolloutcheck"};
  Trusted trusted_;
  FileRef fallback_;
};

TEST_F(RolloutCheckTest, SharesDecideAndOutsideInstallsGetTheFallback) {
  // A release without the marker is every install's, rollout file or not.
  Engine plain = trusted_.engine;
  plain.components.pop_back();
  // plain now holds the engine with the marker; the second swap puts it back.
  std::swap(plain, trusted_.engine);
  const RolloutDecision free = Must(Decide());
  EXPECT_FALSE(free.governed);
  EXPECT_TRUE(free.in_share);
  std::swap(plain, trusted_.engine);

  PutRollout(Sample(kFullShare));
  const RolloutDecision all = Must(Decide());
  EXPECT_TRUE(all.governed);
  EXPECT_TRUE(all.in_share);
  EXPECT_FALSE(all.fallback.has_value());

  // Share 0 leaves every bucket outside, so the result does not depend on the device id.
  Rollout halted = Sample(0);
  halted.version = 3;
  PutRollout(halted);
  const RolloutDecision none = Must(Decide());
  EXPECT_FALSE(none.in_share);
  EXPECT_EQ(none.rollout_version, 3u);
  ASSERT_TRUE(none.fallback.has_value());
  EXPECT_EQ(none.fallback->version, 11u);
  // A matching hash shows that the fallback file comes back byte for byte.
  EXPECT_EQ(Sha256Sum(none.fallback_bytes), fallback_.hash);
}

TEST_F(RolloutCheckTest, HostileRolloutFilesAreRefused) {
  Rollout other_release = Sample(kFullShare);
  other_release.release = fallback_;
  Rollout expired = Sample(kFullShare);
  // Equal to the clock, the earliest time that counts as expired; one second later would pass.
  expired.expires = kNow;
  Rollout other_channel = Sample(0);
  // Share 0 is needed to reach the fallback checks, since an install in the share returns before
  // them.
  other_channel.fallback = PutEngine(9, "beta", false);
  struct Case {
    const char* name;
    std::optional<Rollout> rollout;  // none: the store has no rollout file
    SigningKey key;
    const char* error;
  } cases[] = {
      {"deleted", std::nullopt, TestKey(4),
       "the store has no rollout/12.kvtm for engine targets v12"},
      {"signed by the timestamp key", Sample(kFullShare), TestKey(2),
       "BadSignature: rollout metadata has 0 valid engine-targets signatures, threshold 1"},
      {"for another release", other_release, TestKey(4),
       "HashMismatch: rollout v2 is for another release than engine targets v12"},
      {"expired", expired, TestKey(4),
       "Expired: rollout v2 expired at 2027-01-15 08:00:00 +0000 UTC (freeze attack or stale "
       "mirror)"},
      {"fallback of another channel", other_channel, TestKey(4),
       "HashMismatch: rollout fallback is for channel \"beta\", not \"stable\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before; std::filesystem::remove does not fail when there is
    // none.
    std::filesystem::remove(dir_.Dir() / "store" / RolloutPath(12));
    if (c.rollout) PutRollout(*c.rollout, c.key);
    EXPECT_EQ(ErrorText(Decide()), c.error);
  }

  // An older share of the same release is a replay once a newer one was seen.
  Rollout newer = Sample(kFullShare);
  // Above the version 2 that the last case saved before it failed on its fallback. Version 5 now
  // becomes the saved copy.
  newer.version = 5;
  PutRollout(newer);
  ASSERT_TRUE(Decide().has_value());
  // Correctly signed, unexpired and for the right release, so only its version, 2 against the
  // saved 5, gets it refused.
  PutRollout(Sample(0));
  EXPECT_EQ(ErrorText(Decide()),
            "Rollback: rollback rejected: rollout version 2 is older than trusted 5");
}

}  // namespace
}  // namespace kvt
