#include "release/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "platform/write_atomic.h"
#include "release/content_address.h"
#include "store/dir_source.h"
#include "testing/files.h"
#include "testing/metadata_fixtures.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using test::ErrorText;
using test::MakeRoot;
using test::Must;
using test::SampleEngine;
using test::SignedFile;
using test::TestKey;

constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC
// Thirty days after kNow, the default expiry, so a file expires in a test only where the test sets
// another time.
constexpr int64_t kLater = kNow + 30 * 86400;

// The signing keys of the four roles.
struct Keys {
  SigningKey root, timestamp, snapshot, targets;
};
// The two sets share no TestKey argument, so a rotation from one to the other changes the key of
// each role.
Keys OldKeys() { return {TestKey(1), TestKey(2), TestKey(3), TestKey(4)}; }
Keys NewKeys() { return {TestKey(11), TestKey(12), TestKey(13), TestKey(14)}; }

// Gives each role exactly one key and a threshold of 1, which is why the signature errors below
// read "0 valid ... threshold 1": a single wrong signer is enough to fail a role.
Root RootOf(uint32_t version, const Keys& k, int64_t expires = kLater) {
  return MakeRoot(version, expires,
                  {{Role::kRoot, 1, {k.root}},
                   {Role::kTimestamp, 1, {k.timestamp}},
                   {Role::kSnapshot, 1, {k.snapshot}},
                   {Role::kEngineTargets, 1, {k.targets}}});
}

// The signers are passed apart from the root's own keys, so a test can leave out or swap a
// signature while the body stays well formed.
std::string RootFile(const Root& root, const std::vector<SigningKey>& signers) {
  return SignedFile(Role::kRoot, Must(root.Bytes()), signers);
}

// What one release of the store carries; every field can be bent by a test.
struct Release {
  uint32_t timestamp = 1, snapshot = 1, engine = 1;
  int64_t timestamp_expires = kLater, snapshot_expires = kLater, engine_expires = kLater;
  std::string channel = "stable";
};

// Remembers every path asked for, then reads the folder. With at_once, it
// lets the refresh ask for several at once, as a network store does.
class RecordingFetcher : public Fetcher {
 public:
  explicit RecordingFetcher(std::string dir, bool at_once = false)
      : inner_(std::move(dir)), at_once_(at_once) {}
  Result<Fetched> Fetch(const Context& ctx, std::string_view rel_path, int64_t max_bytes) override {
    {
      std::lock_guard lock(mu_);
      paths.emplace_back(rel_path);
    }
    return inner_.Fetch(ctx, rel_path, max_bytes);
  }
  bool FetchesAtOnce() const override { return at_once_; }
  // Every path asked for, in the order asked; read once the refresh is over.
  std::vector<std::string> paths;
  // The same, sorted: the order of requests made at once is the threads'.
  std::vector<std::string> Sorted() const {
    std::vector<std::string> out = paths;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mu_;
  DirSource inner_;
  const bool at_once_;
};

// A store folder and a state folder under a fresh temporary folder. The
// store is written with the project's own metadata writers; `keys` are the
// role keys of the store's current root, which Publish signs with.
class RefreshTest : public ::testing::Test {
 public:
  // Tests that loop over cases call Reset again for each one, so that no saved copy or changed key
  // leaks from one case into the next.
  void SetUp() override { Reset(); }

  // An empty store whose anchor is root v1 of the old keys, and no state.
  void Reset() {
    // Removes both folders at once, so saved copies vanish together with the store they came from.
    // The two folders are then made anew, while subfolders such as root and meta are left to the
    // writes that need them.
    fs::remove_all(base_);
    fs::create_directories(base_ / "store");
    fs::create_directories(base_ / "state");
    keys = OldKeys();
    // The keys must be restored first, because the anchor is built from them and signed with them.
    anchor = RootFile(RootOf(1, keys), {keys.root});
    Put("root/1.kvtm", anchor);
  }

  std::string store() const { return (base_ / "store").string(); }
  // With no name, the result is the state folder itself; a name may include a subfolder, as in
  // roots/2.kvtm.
  std::string state(std::string_view name = "") const { return (base_ / "state" / name).string(); }

  void Put(std::string_view rel, std::string_view data) {
    ASSERT_TRUE(platform::WriteAtomic((base_ / "store" / rel).string(), data).has_value());
  }
  // Stores a signed metadata file under its content address; returns its pin.
  FileRef PutMeta(const std::string& file, uint32_t version) {
    const FileRef ref{Sha256Sum(file), static_cast<uint32_t>(file.size()), version};
    Put(MetaPath(ref.hash), file);
    return ref;
  }
  FileRef PutEngine(uint32_t version, int64_t expires, std::string_view channel = "stable") {
    Engine e = SampleEngine();
    e.version = version;
    e.expires = expires;
    e.channel = channel;
    return PutMeta(SignedFile(Role::kEngineTargets, Must(e.Bytes()), {keys.targets}), version);
  }
  FileRef PutSnapshot(uint32_t version, FileRef targets, int64_t expires) {
    Snapshot s;
    s.version = version;
    s.expires = expires;
    s.targets = targets;
    return PutMeta(SignedFile(Role::kSnapshot, Must(s.Bytes()), {keys.snapshot}), version);
  }
  void PutTimestamp(uint32_t version, FileRef snapshot, int64_t expires) {
    Timestamp t;
    t.version = version;
    t.expires = expires;
    t.snapshot = snapshot;
    Put("timestamp.kvtm", SignedFile(Role::kTimestamp, Must(t.Bytes()), {keys.timestamp}));
  }
  void Publish(const Release& r) {
    const FileRef engine = PutEngine(r.engine, r.engine_expires, r.channel);
    const FileRef snapshot = PutSnapshot(r.snapshot, engine, r.snapshot_expires);
    PutTimestamp(r.timestamp, snapshot, r.timestamp_expires);
  }
  // Publishes root/N.kvtm for root, signed by signers, and makes root's keys
  // the ones Publish signs with.
  void PutRoot(const Root& root, const std::vector<SigningKey>& signers) {
    Put("root/" + std::to_string(root.version) + ".kvtm", RootFile(root, signers));
  }

  Result<Trusted> Refresh(int64_t now = kNow, Fetcher* fetcher = nullptr,
                          AcceptedEngine* accepted = nullptr) {
    DirSource folder(store());
    Updater u;
    u.store = fetcher ? fetcher : &folder;
    u.dir = state();
    u.anchor = anchor;
    u.now = [now] { return SystemTime(std::chrono::seconds(now)); };
    u.accepted = accepted;
    u.channel = channel;
    return u.Refresh(Context());
  }

  bool Saved(std::string_view name) const { return fs::exists(state(name)); }
  std::string StoreFile(std::string_view rel) const { return test::ReadAll(base_ / "store" / rel); }
  std::string StateFile(std::string_view name) const { return test::ReadAll(state(name)); }

  Keys keys;
  std::string anchor;
  std::string channel;  // the channel the refreshing install follows

 private:
  // Must stay declared above base_, which is initialised from it; members are initialised in order
  // of declaration.
  test::TempDir temp_{"refresh"};
  const fs::path base_ = temp_.Dir();
};

TEST(ContentAddressTest, NamesFilesByHash) {
  Bytes32 h{};
  // Gives 32 different bytes: index 0 is 0x0a, index 1 is 0x12, and index 31 is 248 + 10 = 258,
  // which wraps to 0x02. The first and last bytes show that a leading zero digit is kept, and the
  // differing bytes would reveal a wrong order.
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 8 + 0x0a);
  const std::string hex = "0a121a222a323a424a525a626a727a828a929aa2aab2bac2cad2dae2eaf2fa02";
  EXPECT_EQ(Hex(h), hex);
  EXPECT_EQ(MetaPath(h), "meta/" + hex + ".kvtm");
  // The subfolder is the first byte of the hash in hex, here 0a, and the file name still carries
  // the full hash.
  EXPECT_EQ(ObjectPath(h), "objects/0a/" + hex);
}

TEST(PrintedExpiryTest, UtcWithZoneOffsetAndName) {
  // The cases cover the epoch, a time before it, which must round down to the previous day, a leap
  // day in a century year, and the last second of year 9999. In between, 3723 seconds are 1 h 2
  // min 3 s, so 08:00:00 becomes 09:02:03.
  struct Case {
    int64_t t;
    const char* printed;
  } cases[] = {
      {0, "1970-01-01 00:00:00 +0000 UTC"},
      {-1, "1969-12-31 23:59:59 +0000 UTC"},
      {951'782'400, "2000-02-29 00:00:00 +0000 UTC"},
      {kNow + 3723, "2027-01-15 09:02:03 +0000 UTC"},
      {253'402'300'799, "9999-12-31 23:59:59 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(PrintedExpiry(c.t), c.printed);
  }
}

// The refresh of a local store reads it through DirSource, as the
// bootstrapper does.
TEST_F(RefreshTest, DirFetcherLimitsAndMissingFiles) {
  Put("meta/x.kvtm", "1234");
  fs::create_directories(store() + "/meta/folder.kvtm");
  DirSource f(store());

  // The limit is inclusive: four bytes pass a limit of 4 and fail a limit of 3.
  const Fetched exact = f.Fetch(Context(), "meta/x.kvtm", 4).value();
  EXPECT_TRUE(exact.found);
  EXPECT_EQ(exact.data, "1234");

  const auto over = f.Fetch(Context(), "meta/x.kvtm", 3);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "meta/x.kvtm exceeds 3 bytes");

  // A missing file is a successful result with `found` unset, not an error. The root walk depends
  // on this difference, since a missing next root ends the walk while a failed read must not look
  // like its end.
  const auto missing = f.Fetch(Context(), "meta/none.kvtm", 4);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->found);

  // A folder at the requested path exists but cannot be read as a file, so it has to be an error
  // and not a missing file.
  EXPECT_FALSE(f.Fetch(Context(), "meta/folder.kvtm", 4).has_value());
}

TEST_F(RefreshTest, AcceptsReleaseAndSavesExactCopies) {
  // Three different versions, so a mix-up between the roles would show in the checks below.
  Publish({.timestamp = 3, .snapshot = 2, .engine = 7});
  const Trusted t = Must(Refresh());
  EXPECT_EQ(t.root, RootOf(1, keys));
  EXPECT_EQ(t.timestamp.version, 3u);
  EXPECT_EQ(t.snapshot.version, 2u);
  Engine want = SampleEngine();
  want.version = 7;
  want.expires = kLater;
  EXPECT_EQ(t.engine, want);

  const std::string ts = StoreFile("timestamp.kvtm");
  const std::string snap = StoreFile(MetaPath(t.timestamp.snapshot.hash));
  const std::string engine = StoreFile(MetaPath(t.snapshot.targets.hash));
  EXPECT_EQ(t.engine_bytes, engine);
  EXPECT_EQ(StateFile("timestamp.kvtm"), ts);
  EXPECT_EQ(StateFile("snapshot.kvtm"), snap);
  EXPECT_EQ(StateFile("engine.kvtm"), engine);
  // The count is of bytes received: the lookup of root/2.kvtm found nothing and adds nothing.
  EXPECT_EQ(t.fetched, static_cast<int64_t>(ts.size() + snap.size() + engine.size()));
  // The folder for saved roots is there even though this store had no newer root to save.
  EXPECT_TRUE(fs::is_directory(state("roots")));

  // An unchanged store: equal versions pass, the only root request is the
  // lookup of root/2.kvtm, and the snapshot and engine targets pinned are
  // the saved copies, so they are not downloaded again. The saved copies
  // are left as they are (an old modification time shows no rewrite),
  // except the timestamp once the store publishes a new one.
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  for (const char* name : {"timestamp.kvtm", "snapshot.kvtm", "engine.kvtm"}) {
    fs::last_write_time(state(name), two_days_ago);
  }
  // Read back: file systems keep times at their own resolution.
  const auto old_time = fs::last_write_time(state("engine.kvtm"));
  RecordingFetcher rec(store());
  const Trusted again = Must(Refresh(kNow, &rec));
  EXPECT_EQ(rec.paths, (std::vector<std::string>{"root/2.kvtm", "timestamp.kvtm"}));
  EXPECT_EQ(again.fetched, static_cast<int64_t>(ts.size()));
  EXPECT_EQ(again.engine, t.engine);
  EXPECT_EQ(again.engine_bytes, engine);
  // The timestamp was downloaded again, yet its saved copy kept the old time, so equal content is
  // not written a second time.
  EXPECT_EQ(fs::last_write_time(state("timestamp.kvtm")), old_time);
  // Version 4 pins the same snapshot as before, so the timestamp is the one saved copy that should
  // change.
  PutTimestamp(4, t.timestamp.snapshot, kLater);
  ASSERT_TRUE(Refresh().has_value());
  EXPECT_EQ(StateFile("timestamp.kvtm"), StoreFile("timestamp.kvtm"));
  EXPECT_NE(fs::last_write_time(state("timestamp.kvtm")), old_time);
  EXPECT_EQ(fs::last_write_time(state("snapshot.kvtm")), old_time);
  EXPECT_EQ(fs::last_write_time(state("engine.kvtm")), old_time);
}

TEST_F(RefreshTest, SavedCopiesThatAreNotThePinnedFilesAreDownloadedAgain) {
  Publish({});
  const Trusted t = Must(Refresh());
  const std::string snap = StoreFile(MetaPath(t.timestamp.snapshot.hash));
  const std::string engine = StoreFile(MetaPath(t.snapshot.targets.hash));
  // Same lengths, one byte changed: only the hash tells them apart.
  for (const char* name : {"snapshot.kvtm", "engine.kvtm"}) {
    std::string damaged = StateFile(name);
    // Flipping the lowest bit keeps the length, so a check by size alone would accept the damaged
    // copy.
    damaged[damaged.size() / 2] ^= 1;
    ASSERT_TRUE(platform::WriteAtomic(state(name), damaged).has_value());
  }

  RecordingFetcher rec(store());
  const Trusted again = Must(Refresh(kNow, &rec));
  EXPECT_EQ(rec.paths, (std::vector<std::string>{"root/2.kvtm", "timestamp.kvtm",
                                                 MetaPath(t.timestamp.snapshot.hash),
                                                 MetaPath(t.snapshot.targets.hash)}));
  EXPECT_EQ(again.engine, t.engine);
  EXPECT_EQ(StateFile("snapshot.kvtm"), snap);
  EXPECT_EQ(StateFile("engine.kvtm"), engine);
}

TEST_F(RefreshTest, WalksRootChainAndReadsSavedRootsLater) {
  // Root 2 expired long ago; only the final root's expiry counts.
  PutRoot(RootOf(2, keys, 1000), {keys.root});
  const Keys next = NewKeys();
  // A root that changes the root key needs a signature by the previous root's key and one by its
  // own. RootChainFailures shows that either one alone is refused.
  PutRoot(RootOf(3, next), {keys.root, next.root});
  // Publish signs with `keys`, so they are switched to those of root 3 before publishing; a
  // timestamp signed with the old key would not match the final root.
  keys = next;
  Publish({});

  const Trusted first = Must(Refresh());
  EXPECT_EQ(first.root, RootOf(3, next));
  EXPECT_EQ(StateFile("roots/2.kvtm"), StoreFile("root/2.kvtm"));
  EXPECT_EQ(StateFile("roots/3.kvtm"), StoreFile("root/3.kvtm"));
  const int64_t roots =
      static_cast<int64_t>(StoreFile("root/2.kvtm").size() + StoreFile("root/3.kvtm").size());

  // The saved copies stand in for the store's roots from now on.
  RecordingFetcher rec(store());
  const Trusted second = Must(Refresh(kNow, &rec));
  EXPECT_EQ(second.root.version, 3u);
  // The first refresh also downloaded roots 2 and 3. Without their bytes, its count must equal the
  // timestamp, snapshot and engine targets together.
  EXPECT_EQ(first.fetched - roots,
            static_cast<int64_t>(StoreFile("timestamp.kvtm").size() +
                                 StoreFile(MetaPath(first.timestamp.snapshot.hash)).size() +
                                 first.engine_bytes.size()));
  EXPECT_EQ(second.fetched, static_cast<int64_t>(StoreFile("timestamp.kvtm").size()));
  // Roots 2 and 3 came from the state folder, so the first request that reaches the store is for
  // the version after them.
  EXPECT_EQ(rec.paths.front(), "root/4.kvtm");
}

TEST_F(RefreshTest, RootChainFailures) {
  const Keys next = NewKeys();
  struct Case {
    const char* name;
    std::function<void(RefreshTest&)> setup;
    // Two different checks share one message: a root signed by its new keys alone fails against
    // the previous root, and one signed by the previous keys alone fails against itself. The role
    // case gives a one-byte body, so its message also shows that the role is checked before the
    // body is parsed.
    const char* error;
  } cases[] = {
      {"root/2.kvtm carries version 3",
       [](RefreshTest& t) { t.Put("root/2.kvtm", RootFile(RootOf(3, t.keys), {t.keys.root})); },
       "RootChain: root/2.kvtm carries version 3"},
      {"new root signed only by its own new keys",
       [&](RefreshTest& t) { t.PutRoot(RootOf(2, next), {next.root}); },
       "BadSignature: root metadata has 0 valid root signatures, threshold 1"},
      {"new root signed only by the previous keys",
       [&](RefreshTest& t) { t.PutRoot(RootOf(2, next), {t.keys.root}); },
       "BadSignature: root metadata has 0 valid root signatures, threshold 1"},
      {"a malformed root in the store",
       [](RefreshTest& t) { t.Put("root/2.kvtm", "KVTX and more bytes"); }, "BadFormat: magic"},
      {"an anchor not signed by its own root keys",
       [&](RefreshTest& t) { t.anchor = RootFile(RootOf(1, t.keys), {next.root}); },
       "BadSignature: root metadata has 0 valid root signatures, threshold 1"},
      {"an anchor of another role",
       [](RefreshTest& t) { t.anchor = SignedFile(Role::kTimestamp, "x", {t.keys.root}); },
       "BadFormat: expected root metadata, got timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The rest of the release is valid, so a refresh that wrongly got past the roots would save a
    // timestamp and be caught by the last check of the loop.
    Publish({});
    c.setup(*this);
    EXPECT_EQ(ErrorText(Refresh()), c.error);
    EXPECT_FALSE(Saved("roots/2.kvtm"));
    EXPECT_FALSE(Saved("timestamp.kvtm"));
  }
}

TEST_F(RefreshTest, CorruptSavedRootFailsEveryRefreshUntilRemoved) {
  PutRoot(RootOf(2, keys), {keys.root});
  Publish({});
  // The store holds a good root 2, but the saved copy is read in its place and its failure is
  // final: there is no falling back to the store.
  ASSERT_TRUE(platform::WriteAtomic(state("roots/2.kvtm"), "bad").has_value());
  // The second round shows that a failed refresh leaves the bad copy where it is; the 3 in the
  // message is the length of "bad".
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ErrorText(Refresh()), "BadFormat: metadata size 3");
  EXPECT_EQ(StateFile("roots/2.kvtm"), "bad");

  // A well-formed copy signed by the wrong key fails its signature check.
  ASSERT_TRUE(
      platform::WriteAtomic(state("roots/2.kvtm"), RootFile(RootOf(2, keys), {keys.targets})).has_value());
  EXPECT_EQ(ErrorText(Refresh()),
            "BadSignature: root metadata has 0 valid root signatures, threshold 1");

  fs::remove(state("roots/2.kvtm"));
  ASSERT_TRUE(Refresh().has_value());
  EXPECT_EQ(StateFile("roots/2.kvtm"), StoreFile("root/2.kvtm"));
}

TEST_F(RefreshTest, RootWalkStopsAt64StepsBeyondTheAnchor) {
  // Stores roots up to 71, six more than the walk may reach from anchor version 1: 1 + 64 = 65.
  for (uint32_t v = 2; v <= 71; ++v) PutRoot(RootOf(v, keys), {keys.root});
  Publish({});
  // The second round starts with roots 2 to 65 already saved. They still count towards the 64
  // steps, so repeated refreshes do not creep further along the chain.
  for (int i = 0; i < 2; ++i) {
    const Trusted t = Must(Refresh());
    EXPECT_EQ(t.root.version, 65u);
  }
  EXPECT_TRUE(Saved("roots/65.kvtm"));
  EXPECT_FALSE(Saved("roots/66.kvtm"));
}

TEST_F(RefreshTest, ExpiresAtTheCurrentSecond) {
  struct Case {
    const char* name;
    bool root;  // the anchor expires instead of a file of the release
    Release release;
    const char* error;
  } cases[] = {
      {"root", true, {}, "Expired: root v1 expired at 2027-01-15 08:00:00 +0000 UTC"},
      {"timestamp",
       false,
       {.timestamp = 4, .timestamp_expires = kNow},
       "Expired: timestamp v4 expired at 2027-01-15 08:00:00 +0000 UTC (freeze attack or stale "
       "mirror)"},
      {"snapshot",
       false,
       {.snapshot = 5, .snapshot_expires = kNow},
       "Expired: snapshot v5 expired"},
      {"engine targets",
       false,
       {.engine = 6, .engine_expires = kNow},
       "Expired: engine targets v6 expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Replaces the anchor that Reset made, so it has to come after Reset. Version and keys stay
    // the same and just the expiry moves.
    if (c.root) anchor = RootFile(RootOf(1, keys, kNow), {keys.root});
    Publish(c.release);
    EXPECT_EQ(ErrorText(Refresh(kNow)), c.error);
    // A file whose expiry equals the current second is already expired, and one second earlier it
    // is still good. This call runs on whatever state the failed refresh left behind, which must
    // not block it.
    EXPECT_TRUE(Refresh(kNow - 1).has_value()) << "one second earlier";
  }
}

TEST_F(RefreshTest, NoClockMeansTheSystemClock) {
  anchor = RootFile(RootOf(1, keys, 1000), {keys.root});
  Publish({});
  DirSource folder(store());
  const Updater u{.store = &folder, .dir = state(), .anchor = anchor, .now = {},
                  .accepted = nullptr, .channel = {}};
  const auto r = u.Refresh(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Expired: root v1 expired at 1970-01-01 00:16:40 +0000 UTC");
}

TEST_F(RefreshTest, RefusesRollbackOfEachRole) {
  struct Case {
    const char* name;
    // Removing a copy lets a case reach a later check. With the saved timestamp present, an older
    // snapshot is caught by comparing the two timestamps' pins ("via timestamp"); without it, the
    // saved snapshot's own version has to catch it. The same holds for the engine targets once the
    // saved snapshot is gone.
    std::vector<const char*> forget;  // saved copies removed before the refresh
    Release release;
    // Where a file is both older and expired, the expected error is the rollback, so versions are
    // compared before expiry is checked.
    const char* error;
  } cases[] = {
      {"timestamp",
       {},
       {.timestamp = 9, .snapshot = 10, .engine = 10},
       "Rollback: rollback rejected: timestamp version 9 is older than trusted 10"},
      {"an older timestamp that also expired",
       {},
       {.timestamp = 9, .snapshot = 10, .engine = 10, .timestamp_expires = kNow - 100},
       "Rollback: rollback rejected: timestamp version 9 is older than trusted 10"},
      {"snapshot via timestamp",
       {},
       {.timestamp = 11, .snapshot = 9, .engine = 10},
       "Rollback: rollback rejected: snapshot (via timestamp) version 9 is older than trusted 10"},
      {"snapshot",
       {"timestamp.kvtm"},
       {.timestamp = 11, .snapshot = 9, .engine = 10},
       "Rollback: rollback rejected: snapshot version 9 is older than trusted 10"},
      {"an older snapshot that also expired",
       {"timestamp.kvtm"},
       {.timestamp = 11, .snapshot = 9, .engine = 10, .snapshot_expires = kNow},
       "Rollback: rollback rejected: snapshot version 9 is older than trusted 10"},
      {"engine targets via snapshot",
       {},
       {.timestamp = 11, .snapshot = 11, .engine = 9},
       "Rollback: rollback rejected: engine targets (via snapshot) version 9 is older than trusted "
       "10"},
      {"engine targets",
       {"snapshot.kvtm"},
       {.timestamp = 11, .snapshot = 11, .engine = 9},
       "Rollback: rollback rejected: engine targets version 9 is older than trusted 10"},
      {"an older engine that also expired",
       {"snapshot.kvtm"},
       {.timestamp = 11, .snapshot = 11, .engine = 9, .engine_expires = kNow},
       "Rollback: rollback rejected: engine targets version 9 is older than trusted 10"},
      {"the same versions again", {}, {.timestamp = 10, .snapshot = 10, .engine = 10}, ""},
      {"no saved copies",
       {"timestamp.kvtm", "snapshot.kvtm", "engine.kvtm"},
       {.timestamp = 1, .snapshot = 1, .engine = 1},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Sets the baseline: after this refresh the state folder holds version 10 of all three files,
    // the "trusted 10" of the messages.
    Publish({.timestamp = 10, .snapshot = 10, .engine = 10});
    ASSERT_TRUE(Refresh().has_value());
    for (const char* name : c.forget) fs::remove(state(name));
    Publish(c.release);
    EXPECT_EQ(ErrorText(Refresh()), c.error);
  }
}

TEST_F(RefreshTest, PinFailures) {
  struct Case {
    const char* name;
    std::function<void(RefreshTest&)> setup;
    std::string error;  // "%s" stands for the pinned hash in hex
    bool security;
  } cases[] = {
      {"snapshot pin of length 0",
       [](RefreshTest& t) {
         t.PutTimestamp(1, FileRef{{}, 0, 1}, kLater);
       },
       "LengthMismatch: pinned snapshot length 0 is out of range", true},
      {"snapshot pin above 8 MiB",
       [](RefreshTest& t) {
         t.PutTimestamp(1, FileRef{{}, 8'388'609, 1}, kLater);
       },
       "LengthMismatch: pinned snapshot length 8388609 is out of range", true},
      {"snapshot missing from the store",
       [](RefreshTest& t) {
         t.PutTimestamp(1, FileRef{test::Fill32(0xab), 100, 1}, kLater);
       },
       "the store is missing snapshot " + Hex(test::Fill32(0xab)), false},
      {"snapshot shorter than its pin",
       [](RefreshTest& t) {
         FileRef snap = t.PutSnapshot(1, t.PutEngine(1, kLater), kLater);
         t.PutTimestamp(1, FileRef{snap.hash, snap.length + 1, 1}, kLater);
       },
       "LengthMismatch: snapshot length 163 != pinned 164", true},
      {"snapshot longer than its pin",
       [](RefreshTest& t) {
         FileRef snap = t.PutSnapshot(1, t.PutEngine(1, kLater), kLater);
         t.PutTimestamp(1, FileRef{snap.hash, snap.length - 1, 1}, kLater);
       },
       "meta/%s.kvtm exceeds 162 bytes", false},
      {"snapshot of the pinned length with other content",
       [](RefreshTest& t) {
         FileRef snap = t.PutSnapshot(1, t.PutEngine(1, kLater), kLater);
         t.Put(MetaPath(snap.hash), std::string(snap.length, 'x'));
         t.PutTimestamp(1, snap, kLater);
       },
       "HashMismatch: snapshot hash does not match the pinned hash", true},
      {"snapshot version other than the pin's",
       [](RefreshTest& t) {
         FileRef snap = t.PutSnapshot(2, t.PutEngine(1, kLater), kLater);
         snap.version = 3;
         t.PutTimestamp(1, snap, kLater);
       },
       "HashMismatch: snapshot version differs from the timestamp's", true},
      {"engine targets missing from the store",
       [](RefreshTest& t) {
         t.PutTimestamp(1, t.PutSnapshot(1, FileRef{test::Fill32(0xcd), 100, 1}, kLater),
                        kLater);
       },
       "the store is missing engine targets " + Hex(test::Fill32(0xcd)), false},
      {"engine targets version other than the pin's",
       [](RefreshTest& t) {
         FileRef engine = t.PutEngine(4, kLater);
         engine.version = 5;
         t.PutTimestamp(1, t.PutSnapshot(1, engine, kLater), kLater);
       },
       "HashMismatch: engine targets version differs from the snapshot's", true},
  };
  // Asked for one at a time or ahead of the checks, a file fails the same.
  for (const bool at_once : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(at_once ? "asked ahead" : "one at a time");
      Reset();
      c.setup(*this);
      RecordingFetcher rec(store(), at_once);
      const auto r = Refresh(kNow, &rec);
      ASSERT_FALSE(r.has_value());
      std::string want = c.error;
      if (const size_t at = want.find("%s"); at != std::string::npos) {
        const Timestamp ts = Must(
            ParseTimestamp(Must(ParseSigned(StoreFile("timestamp.kvtm"), Role::kTimestamp)).body));
        want.replace(at, 2, Hex(ts.snapshot.hash));
      }
      EXPECT_EQ(r.error().text(), want);
      EXPECT_EQ(AsSecurity(r.error()).has_value(), c.security);
      if (std::string_view(c.name).starts_with("snapshot pin")) {
        EXPECT_EQ(rec.Sorted(), (std::vector<std::string>{"root/2.kvtm", "timestamp.kvtm"}))
            << "nothing fetched after an out-of-range pin";
      }
    }
  }
}

TEST_F(RefreshTest, FilesSignedByAnotherRolesKey) {
  struct Case {
    const char* name;
    SigningKey Keys::*role;
    const char* error;
  } cases[] = {
      {"timestamp", &Keys::timestamp,
       "BadSignature: timestamp metadata has 0 valid timestamp signatures, threshold 1"},
      {"snapshot", &Keys::snapshot,
       "BadSignature: snapshot metadata has 0 valid snapshot signatures, threshold 1"},
      {"engine targets", &Keys::targets,
       "BadSignature: engine-targets metadata has 0 valid engine-targets signatures, threshold 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Swaps the signing key of one role after Reset has made the anchor. The anchor still lists
    // the role's proper key, so the file Publish signs carries a signature by a key that is valid
    // for the root role but not for this one.
    keys.*c.role = keys.root;
    Publish({});
    EXPECT_EQ(ErrorText(Refresh()), c.error);
  }
}

TEST_F(RefreshTest, StoreWithoutTimestampIsAPlainError) {
  const auto r = Refresh();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the store has no timestamp.kvtm");
  EXPECT_FALSE(AsSecurity(r.error()).has_value());
}

TEST_F(RefreshTest, FailingSnapshotKeepsTheNewTimestamp) {
  Publish({.timestamp = 1});
  ASSERT_TRUE(Refresh().has_value());
  const std::string old_timestamp = StoreFile("timestamp.kvtm");

  // A valid timestamp that pins a snapshot the store does not have: the refresh accepts and saves
  // version 2, then fails one step later.
  PutTimestamp(2, FileRef{test::Fill32(0xee), 100, 2}, kLater);
  EXPECT_EQ(ErrorText(Refresh()), "the store is missing snapshot " + Hex(test::Fill32(0xee)));
  EXPECT_EQ(StateFile("timestamp.kvtm"), StoreFile("timestamp.kvtm"));

  // The next refresh compares against the timestamp it kept.
  Put("timestamp.kvtm", old_timestamp);
  EXPECT_EQ(ErrorText(Refresh()),
            "Rollback: rollback rejected: timestamp version 1 is older than trusted 2");
}

// A mirror that serves one channel's validly signed release to an install
// following another is refused before anything of it is saved, so the
// install's own channel is not pinned below that channel's versions.
TEST_F(RefreshTest, AnotherChannelsReleaseIsRefusedAndLeavesNoTrace) {
  channel = "stable";
  Publish({.timestamp = 2, .snapshot = 2, .engine = 2});
  ASSERT_TRUE(Refresh().has_value());
  const std::string stable_timestamp = StateFile("timestamp.kvtm");
  const std::string stable_snapshot = StateFile("snapshot.kvtm");

  Publish({.timestamp = 40, .snapshot = 40, .engine = 40, .channel = "beta"});
  EXPECT_EQ(ErrorText(Refresh()),
            "HashMismatch: engine targets v40 are for channel \"beta\", not \"stable\"");
  EXPECT_EQ(StateFile("timestamp.kvtm"), stable_timestamp);
  EXPECT_EQ(StateFile("snapshot.kvtm"), stable_snapshot);

  Publish({.timestamp = 3, .snapshot = 3, .engine = 3});
  const auto t = Refresh();
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->engine.version, 3u);
  EXPECT_EQ(StateFile("timestamp.kvtm"), StoreFile("timestamp.kvtm"));

  // An install that follows no channel takes whatever the store serves.
  channel.clear();
  Publish({.timestamp = 41, .snapshot = 41, .engine = 41, .channel = "beta"});
  EXPECT_TRUE(Refresh().has_value());
}

// A root that rotates a role's keys deletes the saved copies that role
// vouched for, when it is first accepted from the store.
TEST_F(RefreshTest, RotatingRootDeletesSavedCopiesWhenFirstAccepted) {
  const Keys next = NewKeys();
  struct Case {
    const char* name;
    Keys rotated;
    // The timestamp and the snapshot share one flag, as new keys for either role delete both
    // copies. The engine targets are deleted on a change of their own keys.
    bool timestamp_and_snapshot_deleted, engine_deleted;
  } cases[] = {
      {"root keys only", {next.root, keys.timestamp, keys.snapshot, keys.targets}, false, false},
      {"timestamp keys", {keys.root, next.timestamp, keys.snapshot, keys.targets}, true, false},
      {"snapshot keys", {keys.root, keys.timestamp, next.snapshot, keys.targets}, true, false},
      {"engine-targets keys",
       {keys.root, keys.timestamp, keys.snapshot, next.targets},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Publish({});
    // Creates the saved copies whose deletion is checked below.
    ASSERT_TRUE(Refresh().has_value());
    // Without a timestamp the refresh stops right after the walk.
    fs::remove(store() + "/timestamp.kvtm");
    // Signed with the old and the new root key so that the case with a new root key passes as
    // well; in the other cases the two are the same key.
    PutRoot(RootOf(2, c.rotated), {keys.root, c.rotated.root});
    EXPECT_EQ(ErrorText(Refresh()), "the store has no timestamp.kvtm");
    EXPECT_TRUE(Saved("roots/2.kvtm"));
    EXPECT_EQ(Saved("timestamp.kvtm"), !c.timestamp_and_snapshot_deleted);
    EXPECT_EQ(Saved("snapshot.kvtm"), !c.timestamp_and_snapshot_deleted);
    EXPECT_EQ(Saved("engine.kvtm"), !c.engine_deleted);
  }
}

TEST_F(RefreshTest, RotationLetsTheNewKeysStartOverOnceOnly) {
  Publish({.timestamp = 50, .snapshot = 50, .engine = 50});
  ASSERT_TRUE(Refresh().has_value());

  // The store rotates every role but the root's and starts its versions
  // over; the saved copies of the old keys give way at first acceptance.
  const Keys next = NewKeys();
  // The root key stays the same, so one signature by it covers both the previous root and the new
  // one.
  const Keys rotated{keys.root, next.timestamp, next.snapshot, next.targets};
  PutRoot(RootOf(2, rotated), {keys.root});
  keys = rotated;
  Publish({.timestamp = 3, .snapshot = 3, .engine = 3});
  // Version 3 after a saved 50 would be refused as a rollback if the old copies were still there.
  const Trusted t = Must(Refresh());
  EXPECT_EQ(t.timestamp.version, 3u);
  EXPECT_EQ(t.engine.version, 3u);

  // Later refreshes walk the saved rotated root, which deletes nothing: an
  // older release signed by the new keys is still a rollback.
  Publish({.timestamp = 2, .snapshot = 2, .engine = 2});
  EXPECT_EQ(ErrorText(Refresh()),
            "Rollback: rollback rejected: timestamp version 2 is older than trusted 3");
  EXPECT_TRUE(Saved("timestamp.kvtm"));
  EXPECT_TRUE(Saved("snapshot.kvtm"));
  EXPECT_TRUE(Saved("engine.kvtm"));
}

// A store that serves several requests at once is asked for the timestamp
// beside the lookup of the next root and for each pinned file as soon as
// its pin can be read: for the same files, each once, as a store asked one
// file at a time, and the refresh accepts the same.
TEST_F(RefreshTest, AskingAheadAsksForTheSameFilesOnce) {
  for (const bool at_once : {false, true}) {
    SCOPED_TRACE(at_once ? "asked ahead" : "one at a time");
    Reset();
    Publish({.timestamp = 3, .snapshot = 2, .engine = 7});
    RecordingFetcher first(store(), at_once);
    const Trusted t = Must(Refresh(kNow, &first));
    const std::string snap = MetaPath(t.timestamp.snapshot.hash);
    const std::string engine = MetaPath(t.snapshot.targets.hash);
    std::vector<std::string> want = {"root/2.kvtm", "timestamp.kvtm", snap, engine};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(first.Sorted(), want);
    EXPECT_EQ(t.fetched, static_cast<int64_t>(StoreFile("timestamp.kvtm").size() +
                                              StoreFile(snap).size() + t.engine_bytes.size()));
    EXPECT_EQ(StateFile("engine.kvtm"), StoreFile(engine));

    // Unchanged: the saved copies are the pinned files, nothing else is asked.
    RecordingFetcher again(store(), at_once);
    EXPECT_EQ(Must(Refresh(kNow, &again)).engine, t.engine);
    EXPECT_EQ(again.Sorted(), (std::vector<std::string>{"root/2.kvtm", "timestamp.kvtm"}));

    // A newer release: its snapshot and engine targets, once each.
    Publish({.timestamp = 4, .snapshot = 3, .engine = 8});
    RecordingFetcher newer(store(), at_once);
    const Trusted u = Must(Refresh(kNow, &newer));
    EXPECT_EQ(u.engine.version, 8u);
    want = {"root/2.kvtm", "timestamp.kvtm", MetaPath(u.timestamp.snapshot.hash),
            MetaPath(u.snapshot.targets.hash)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(newer.Sorted(), want);
  }
}

// Serves an earlier timestamp to a request that arrives before root/2.kvtm
// was served, and holds root/2.kvtm back until such a request was answered:
// the timestamp asked for beside the lookup that finds root 2 is then one
// from before root 2.
class TimestampBeforeRootFetcher final : public RecordingFetcher {
 public:
  TimestampBeforeRootFetcher(std::string dir, std::string earlier_timestamp)
      : RecordingFetcher(std::move(dir), true), earlier_(std::move(earlier_timestamp)) {}
  Result<Fetched> Fetch(const Context& ctx, std::string_view rel_path, int64_t max_bytes) override {
    if (rel_path == "timestamp.kvtm" && !root_served_) {
      (void)RecordingFetcher::Fetch(ctx, rel_path, max_bytes);  // only recorded
      answered_ = true;
      return Fetched{.found = true, .data = earlier_};
    }
    if (rel_path == "root/2.kvtm") {
      for (int i = 0; i < 500 && !answered_; ++i) ctx.Sleep(std::chrono::milliseconds(10));
      auto got = RecordingFetcher::Fetch(ctx, rel_path, max_bytes);
      root_served_ = true;
      return got;
    }
    return RecordingFetcher::Fetch(ctx, rel_path, max_bytes);
  }

 private:
  const std::string earlier_;
  std::atomic<bool> root_served_{false};
  std::atomic<bool> answered_{false};
};

// When the lookup beside which the timestamp was asked for finds a new
// root, that timestamp is given up: the one checked against the final
// root's keys was asked for after that root was accepted.
TEST_F(RefreshTest, ATimestampAskedForBeforeANewRootIsNotTaken) {
  Publish({});
  ASSERT_TRUE(Refresh().has_value());
  const std::string earlier = StoreFile("timestamp.kvtm");
  const Keys next = NewKeys();
  const Keys rotated{keys.root, next.timestamp, next.snapshot, next.targets};
  PutRoot(RootOf(2, rotated), {keys.root});
  keys = rotated;
  Publish({.timestamp = 3, .snapshot = 3, .engine = 3});

  TimestampBeforeRootFetcher rec(store(), earlier);
  const Trusted t = Must(Refresh(kNow, &rec));
  EXPECT_EQ(t.root.version, 2u);
  EXPECT_EQ(t.timestamp.version, 3u);
  EXPECT_EQ(std::count(rec.paths.begin(), rec.paths.end(), "timestamp.kvtm"), 2);
  EXPECT_EQ(StateFile("timestamp.kvtm"), StoreFile("timestamp.kvtm"));
}

// A refresh takes the engine targets an earlier one handed over only when
// they are of the same file under the same root; any other file or root is
// checked and parsed as usual.
TEST_F(RefreshTest, KeptEngineTargetsServeOnlyTheSameFileUnderTheSameRoot) {
  // Shared by the refreshes of this test and passed in by pointer; it is how parsed engine targets
  // get from one refresh to the next without the state folder.
  AcceptedEngine accepted;
  Publish({});
  const Trusted first = Must(Refresh(kNow, nullptr, &accepted));
  // Marked, to tell the kept record from a fresh parse.
  const auto keep = [&] {
    Engine marked = first.engine;
    marked.build_id = "kept";
    // Files the record under the hash of the engine file and the root it was accepted under. Both
    // come from the first refresh, so later calls of `keep` offer that same old pair even when the
    // store has moved on.
    accepted.Keep(first.snapshot.targets.hash, first.root, std::move(marked));
  };
  keep();
  EXPECT_EQ(Must(Refresh(kNow, nullptr, &accepted)).engine.build_id, "kept");
  // Handed over, not copied: the next refresh parses again.
  EXPECT_NE(Must(Refresh(kNow, nullptr, &accepted)).engine.build_id, "kept");

  // New engine-targets keys: the same file no longer carries enough valid
  // signatures, whatever was kept of it.
  keep();
  const Keys rotated{keys.root, keys.timestamp, keys.snapshot, NewKeys().targets};
  PutRoot(RootOf(2, rotated), {keys.root});
  // Compares just the error's kind: "BadSignature:" is 13 characters long.
  EXPECT_EQ(ErrorText(Refresh(kNow, nullptr, &accepted)).substr(0, 13), "BadSignature:");

  // Another file under the new root is parsed afresh.
  keys = rotated;
  Publish({.timestamp = 2, .snapshot = 2, .engine = 2});
  // What is kept here now differs from the store's release in both file and root, so it must be
  // passed over.
  keep();
  const Trusted t = Must(Refresh(kNow, nullptr, &accepted));
  EXPECT_EQ(t.engine.version, 2u);
  EXPECT_NE(t.engine.build_id, "kept");
}

}  // namespace
}  // namespace kvt
