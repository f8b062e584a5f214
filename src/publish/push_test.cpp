// The push's order and choices, over an in-memory store that keeps its
// files as a bucket does (ETags the MD5 of their bytes) and records every
// write: what goes up before what, what is not sent again, what is never
// sent, and which buckets are refused before anything is. That a killed
// push leaves a store clients can follow is checked here after every
// write in turn, and against a real server in the push's end-to-end tests.
#include "publish/push.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/md5.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "publish/folder_store.h"
#include "publish/live_operations.h"
#include "publish/publisher.h"
#include "publish/store_layout.h"
#include "release/signer.h"
#include "testing/folder_fixture.h"
#include "testing/result.h"

namespace kvt::publish {
namespace {

using test::ErrorText;
using test::Must;

constexpr int64_t kDay = 86400;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The seed is n repeated, so the same n gives the same key each time. That lets SetUp name a key
// for a role and Release or Renew sign with it later without storing it.
SigningKey Key(uint8_t n) {
  Ed25519Seed seed;
  seed.fill(n);
  return SigningKey::FromSeed(seed).value();
}

// The text differs from run to run, so tests compare names, counts and hashes worked out on the
// spot, not fixed values.
std::string RandomText(size_t n) {
  std::string s(n, '\0');
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

// A store kept in memory like a bucket: whole files, ETags, no lock. It
// records each write and fails every write after the first writes_left.
class MemoryStore final : public StoreWriter {
 public:
  // Open to the tests, which plant or replace a file here without it being recorded as a write.
  std::map<std::string, std::string> files;
  std::vector<std::string> writes;  // the rel of each write, in order
  // Empty means no limit. The value is copied along with the store, so a copy starts with the
  // limit its original had at that moment.
  std::optional<int> writes_left;

  std::string Name() const override { return "mem://bucket"; }
  Result<std::optional<int64_t>> Exists(std::string_view rel) override {
    const auto it = files.find(std::string(rel));
    if (it == files.end()) return std::optional<int64_t>();
    return std::optional<int64_t>(static_cast<int64_t>(it->second.size()));
  }
  Result<std::string> Read(std::string_view rel) override {
    const auto it = files.find(std::string(rel));
    if (it == files.end()) return Fail(Error::NotFound(std::string(rel) + ": no such file"));
    return it->second;
  }
  // Fails on purpose, so a push that came to depend on this call would show up as a failed test.
  Result<std::vector<std::string>> List(std::string_view) override {
    return Fail(Error("not used by a push"));
  }
  Result<std::vector<StoreFile>> ListFiles(std::string_view prefix) override {
    std::vector<StoreFile> out;
    for (const auto& [rel, data] : files) {
      if (rel.starts_with(prefix)) {
        // The tag is a plain MD5, so Pusher can compare files by it without reading them back. The
        // map also hands the files out in name order.
        out.push_back(StoreFile{rel, static_cast<int64_t>(data.size()), Md5Hex(data)});
      }
    }
    return out;
  }
  Status Put(std::string_view rel, std::string_view data) override {
    // Write comes first, so a refused write leaves the old content in place, as a file is replaced
    // whole or not at all.
    TRY(Write(rel));
    files[std::string(rel)] = std::string(data);
    return {};
  }
  Status Put(std::span<const LocalPut> puts) override {
    for (const LocalPut& p : puts) {
      // The files are read from disk at the time of the write and go one by one through the other
      // Put, so the write limit can also cut a push in the middle of a phase.
      TRY_ASSIGN(std::string data, platform::ReadFile(p.local));
      TRY(Put(p.rel, data));
    }
    return {};
  }
  Status PutLast(std::string_view rel, std::string_view data,
                 const std::optional<std::string>& old) override {
    const auto it = files.find(std::string(rel));
    // With old given, the file must exist and hold just those bytes; without it, the file must not
    // exist. Anything else means that someone wrote in between. The write then goes through Put,
    // so it is recorded and limited like the others.
    if (old ? (it == files.end() || it->second != *old) : it != files.end()) {
      return Fail(Error("changed"));
    }
    return Put(rel, data);
  }
  std::optional<std::string> LocalPath(std::string_view) const override { return std::nullopt; }
  // An empty pointer will do, since PushStore locks the store it reads from, and in these tests
  // that is a FolderStore.
  Result<std::unique_ptr<StoreLock>> Lock(const std::function<void()>&) override {
    return std::unique_ptr<StoreLock>();
  }
  Result<int64_t> RemoveLeftovers() override { return 0; }

 private:
  Status Write(std::string_view rel) {
    // The count is tested before it is lowered: with 2 left, two writes see 2 and 1 and pass, the
    // third sees 0 and fails, and later ones see negative numbers and fail too. A failed write is
    // not recorded.
    if (writes_left && (*writes_left)-- <= 0) return Fail(Error("the connection was lost"));
    writes.emplace_back(rel);
    return {};
  }
};

// The position of a file in the push's order; the top level's timestamp
// alone is last.
int Phase(std::string_view rel) {
  switch (ClassifyStoreFile(rel)) {
    case StoreFileKind::kObject:
    case StoreFileKind::kPatch:
      // Objects and patch files share a number because the push sends them in one batch, with no
      // order between them.
      return 1;
    case StoreFileKind::kPatchIndex:
      return 2;
    case StoreFileKind::kMeta:
      return 3;
    case StoreFileKind::kRollout:
      return 4;
    case StoreFileKind::kRoot:
      return 5;
    case StoreFileKind::kTimestamp:
      // The channels' timestamps must all come before the top level's, hence two numbers for one
      // kind.
      return rel == "timestamp.kvtm" ? 7 : 6;
    case StoreFileKind::kOther:
      break;
  }
  return 0;
}

class PushTest : public test::FolderFixture {
 protected:
  // Each role gets its own key, numbered 1 to 4. Release and Renew sign with the same numbers, so
  // a change here has to be made there too.
  void SetUp() override {
    InitOptions opt;
    opt.store = Path("store");
    opt.signers = {Key(1)};
    opt.expires = Now() + 300 * kDay;
    for (const auto& [role, n] : {std::pair{Role::kRoot, 1},
                                  {Role::kTimestamp, 2},
                                  {Role::kSnapshot, 3},
                                  {Role::kEngineTargets, 4}}) {
      opt.roles[role] = KeySet{{Key(static_cast<uint8_t>(n)).public_key}, 1};
    }
    ASSERT_TRUE(InitStore(opt).has_value());
    // Chosen once per test, so the large file of each release starts from the same bytes.
    base_ = RandomText(40'000);
  }

  // A release of the player into channel ("" for the top level): version
  // changes a few bytes of one file, so later releases get a patch.
  void Release(const std::string& channel, int version, std::optional<uint32_t> rollout = {}) {
    std::string changed = base_;
    // Bytes 1000 to 1063 are set to version + i: version 1 writes 1 to 64 and version 2 writes 2
    // to 65, so all 64 differ between the two while the other bytes stay equal.
    for (int i = 0; i < 64; ++i) changed[1000 + i] = static_cast<char>(version + i);
    const std::string folder = "src-" + channel + std::to_string(version);
    Write(folder + "/bin/player", "player " + std::to_string(version));
    Write(folder + "/data.bin", changed);
    // Its content does not depend on the version, so a second release brings two new objects and
    // not three.
    Write(folder + "/same.txt", "the same in every release");
    PublishOptions opt;
    opt.store = Path("store");
    opt.channel = channel;
    opt.components = {ComponentSource{"player", Path(folder), "bin/player", {}}};
    opt.targets_keys = {Key(4)};
    opt.snapshot_keys = {Key(3)};
    opt.timestamp_keys = {Key(2)};
    opt.expires = Now() + 90 * kDay;
    opt.timestamp_expires = opt.rollout_expires = Now() + 7 * kDay;
    opt.rollout = rollout;
    ASSERT_TRUE(Publish(opt).has_value());
  }

  // Signs the top level's timestamp anew under the next version. Different days give different
  // bytes, which is how a test gets two timestamps with one version.
  void Renew(int days = 6) {
    TimestampOptions opt;
    opt.store = Path("store");
    opt.keys = {Key(2)};
    opt.expires = Now() + days * kDay;
    ASSERT_TRUE(ResignTimestamp(opt).has_value());
  }

  // Opens the folder afresh for each push, while the bucket is the caller's own, so its files,
  // records and remaining writes carry over to the next call.
  Result<PushReport> PushTo(MemoryStore& to, bool dry_run = false) {
    FolderStore from(Path("store"));
    return PushStore(from, to, PushOptions{dry_run, {}});
  }

  // The bootstrapper's refresh of what to holds, laid out as a folder.
  Result<Trusted> RefreshCopy(const MemoryStore& to, const std::string& name) {
    // Files are added to the folder and none are removed, so each call needs a name of its own;
    // otherwise leftovers or the state of an earlier refresh would mix in.
    for (const auto& [rel, data] : to.files) Write(name + "/" + rel, data);
    return Refresh(name, name + "-state");
  }

  std::string base_;
};

TEST_F(PushTest, FilesGoUpInTheOrderClientsCanFollow) {
  Release("", 1);
  Release("", 2);
  Release("beta", 1);
  // The second release in the channel is given a rollout, so that the push has a rollout file to
  // send.
  Release("beta", 2, 500'000);
  RotateOptions rotate;
  rotate.store = Path("store");
  rotate.signers = {Key(1)};
  rotate.expires = Now() + 300 * kDay;
  // The rotation adds root/2.kvtm, so there are two roots whose order can be checked.
  ASSERT_TRUE(RotateRoot(rotate).has_value());
  // Three names with a dot, at the top and inside store folders, and one plain stray file. None
  // may reach the bucket, and only README may be reported as left out.
  Write("store/.kvtstore.lock", "");
  Write("store/objects/.incoming-77", "half");
  Write("store/meta/.kvt-1.tmp", "half");
  Write("store/README", "not a store file");

  MemoryStore bucket;
  const PushReport r = Must(PushTo(bucket));
  ASSERT_FALSE(bucket.writes.empty());
  int phase = 0;
  std::map<int, int> per_phase;
  for (const std::string& rel : bucket.writes) {
    SCOPED_TRACE(rel);
    const int p = Phase(rel);
    // Numbers may repeat but not fall: 1, 1, 2, 3 passes, while 1, 3, 2 fails at the last file.
    EXPECT_GE(p, phase) << "uploaded after a file that may point at it";
    phase = p;
    ++per_phase[p];
  }
  // Without this the order check would also pass for a push that had left out a whole phase.
  for (int p = 1; p <= 7; ++p) EXPECT_GT(per_phase[p], 0) << "no file of phase " << p;
  EXPECT_EQ(bucket.writes.back(), "timestamp.kvtm");
  EXPECT_EQ(r.roots, (std::vector<std::string>{"root/1.kvtm", "root/2.kvtm"}));
  EXPECT_EQ(r.timestamps,
            (std::vector<std::string>{"channels/beta/timestamp.kvtm", "timestamp.kvtm"}));
  EXPECT_EQ(r.channels, std::vector<std::string>{"beta"});
  EXPECT_EQ(r.left_out, std::vector<std::string>{"README"});
  // Every store file, byte for byte, and nothing else.
  std::map<std::string, std::string> want;
  for (const auto& [rel, sha] : Listing("store")) {
    // The expected set is taken from the folder itself, so strays sent and store files forgotten
    // both show up as a difference.
    if (ClassifyStoreFile(rel) != StoreFileKind::kOther) want[rel] = sha;
  }
  std::map<std::string, std::string> got;
  for (const auto& [rel, data] : bucket.files) got[rel] = Hex(Sha256Sum(data));
  EXPECT_EQ(got, want);
  // Roots and timestamps are reported by name and not in the counts, hence the two roots and two
  // timestamps added here.
  EXPECT_EQ(r.objects.files + r.patches.files + r.metadata.files + 2 + 2,
            static_cast<int64_t>(bucket.writes.size()));
  // Checked apart, since objects alone would satisfy the test for phase 1.
  EXPECT_GT(r.patches.files, 0);
}

TEST_F(PushTest, WhatTheBucketHoldsIsNotSentAgain) {
  Release("", 1);
  MemoryStore bucket;
  const PushReport first = Must(PushTo(bucket));
  // One object for each file of the release: bin/player, data.bin and same.txt.
  EXPECT_EQ(first.objects.files, 3);
  // Clears the record and not the files, so the bucket still holds the first push.
  bucket.writes.clear();
  const PushReport again = Must(PushTo(bucket));
  EXPECT_FALSE(again.Changed());
  EXPECT_EQ(again.objects_present, 3);
  EXPECT_TRUE(bucket.writes.empty());

  Release("", 2);
  // The dry run gets a copy, so that a write made by mistake could not make the real push below
  // look smaller.
  MemoryStore dry = bucket;
  const PushReport planned = Must(PushTo(dry, true));
  EXPECT_TRUE(dry.writes.empty());
  const PushReport second = Must(PushTo(bucket));
  // The two changed files, the patch of the large one, the patch index,
  // the snapshot and engine targets, the timestamp; the dry run said the
  // same.
  EXPECT_EQ(bucket.writes.size(), 7u) << ::testing::PrintToString(bucket.writes);
  EXPECT_EQ(second.objects.files, 2);
  // The three objects of release 1 are still in the folder and are found in the bucket; same.txt
  // of release 2 is one of them.
  EXPECT_EQ(second.objects_present, 3);
  EXPECT_EQ(second.patches.files, 1);
  // The patch index, the snapshot and the engine targets; the timestamp is listed in timestamps.
  EXPECT_EQ(second.metadata.files, 3);
  EXPECT_EQ(planned.objects.files, second.objects.files);
  EXPECT_EQ(planned.objects.bytes, second.objects.bytes);
  EXPECT_EQ(planned.patches.files, second.patches.files);
  EXPECT_EQ(planned.metadata.files, second.metadata.files);
  EXPECT_EQ(planned.timestamps, second.timestamps);

  // A renewal is the timestamp alone.
  Renew();
  bucket.writes.clear();
  Must(PushTo(bucket));
  EXPECT_EQ(bucket.writes, std::vector<std::string>{"timestamp.kvtm"});
}

TEST_F(PushTest, APushCutShortAtAnyWriteLeavesTheOldOrTheNewRelease) {
  Release("", 1);
  MemoryStore before;
  Must(PushTo(before));
  Release("", 2);
  // Each turn allows one more write than the last, and the loop ends at the first push that gets
  // through, so no number of files is written down here. With the 7 writes such a push takes, n
  // from 0 to 6 is cut short and 7 completes.
  for (int n = 0;; ++n) {
    SCOPED_TRACE(n);
    // Each turn starts from the same bucket with release 1, untouched by the turns before.
    MemoryStore bucket = before;
    bucket.writes.clear();
    bucket.writes_left = n;
    const auto cut = PushTo(bucket);
    // Taken before the push is run again below, since that would replace the state the cut left
    // behind.
    const Trusted seen = Must(RefreshCopy(bucket, "copy" + std::to_string(n)));
    bucket.writes_left.reset();
    if (cut) {
      EXPECT_EQ(seen.engine.version, 2u);
      break;
    }
    EXPECT_EQ(ErrorText(cut), "the connection was lost");
    // The timestamp is the last write, so a push that failed has not replaced it, and a client
    // still gets release 1 with parts of release 2 lying beside it.
    EXPECT_EQ(seen.engine.version, 1u);
    // The limit is lifted by now, so this push starts from what the cut one left and has to
    // complete it.
    Must(PushTo(bucket));
    EXPECT_EQ(Must(RefreshCopy(bucket, "done" + std::to_string(n))).engine.version, 2u);
  }
}

TEST_F(PushTest, ABucketThatIsNotAnOlderCopyIsRefusedBeforeAnyUpload) {
  Release("", 1);
  const std::string v1 = Must(platform::ReadFile(Path("store/timestamp.kvtm")));
  // Two different timestamps v2, and a v3, while the store keeps the second v2.
  Renew(6);
  const std::string other_v2 = Must(platform::ReadFile(Path("store/timestamp.kvtm")));
  // Going back to v1 makes the next renewal count from there, so it gives a second v2, with 5 days
  // to run where the first has 6.
  Write("store/timestamp.kvtm", v1);
  Renew(5);
  const std::string v2 = Must(platform::ReadFile(Path("store/timestamp.kvtm")));
  Renew(4);
  const std::string v3 = Must(platform::ReadFile(Path("store/timestamp.kvtm")));
  // The folder must end on v2, or v3 would not be newer than what it holds.
  Write("store/timestamp.kvtm", v2);
  MemoryStore pushed;
  Must(PushTo(pushed));
  const std::string store = Path("store");
  const std::string root1 = pushed.files.at("root/1.kvtm");
  // Left without its closing bracket, because the message for a newer file goes on after these
  // words.
  const std::string elsewhere = "another publisher pushes there (push from one machine only";
  // Each case puts one file into a copy of an up-to-date bucket, replacing or adding it, and gives
  // the whole error expected. The root and the channel that the store lacks are refused by name
  // alone, so their content does not matter.
  struct Case {
    const char* name;
    std::string rel;
    std::string data;
    std::string error;
  } cases[] = {
      {"another root", "root/1.kvtm", root1 + "x",
       "mem://bucket holds a root/1.kvtm other than that of " + store +
           ": it is not a copy of this store"},
      {"a root the store lacks", "root/2.kvtm", root1,
       "mem://bucket has root/2.kvtm, which " + store + " has not: " + elsewhere + ")"},
      {"a channel the store lacks", "channels/x/timestamp.kvtm", v2,
       "mem://bucket has channels/x/timestamp.kvtm, which " + store + " has not: " + elsewhere +
           ")"},
      {"a newer timestamp", "timestamp.kvtm", v3,
       "mem://bucket serves timestamp.kvtm v3, newer than v2 of " + store + ": " + elsewhere +
           ", with the newest store)"},
      {"another timestamp of the same version", "timestamp.kvtm", other_v2,
       "mem://bucket serves another timestamp.kvtm v2 than " + store + ": " + elsewhere + ")"},
      {"no timestamp at all", "timestamp.kvtm", "not metadata",
       "mem://bucket holds a timestamp.kvtm that is not a signed timestamp: it is not a copy of "
       "this store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore bucket = pushed;
    bucket.files[c.rel] = c.data;
    bucket.writes.clear();
    EXPECT_EQ(ErrorText(PushTo(bucket)), c.error);
    // An error is not enough: the refusal must come before the first write.
    EXPECT_TRUE(bucket.writes.empty());
  }
  // The bucket one timestamp behind: the push brings it up to date.
  MemoryStore behind = pushed;
  // The counterpart to the cases above: v1 is older than the folder's v2, so the version check
  // lets it pass, and as all else matches, one write is expected.
  behind.files["timestamp.kvtm"] = v1;
  behind.writes.clear();
  Must(PushTo(behind));
  EXPECT_EQ(behind.writes, std::vector<std::string>{"timestamp.kvtm"});
  EXPECT_EQ(behind.files.at("timestamp.kvtm"), v2);
}

}  // namespace
}  // namespace kvt::publish
