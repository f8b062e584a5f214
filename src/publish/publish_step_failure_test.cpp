// Every write that publishing a release, committing a staged one (its
// objects and patches waiting in the stage), renewing the timestamp and
// rotating the root make to a store, made to fail in turn through the
// StoreWriter seam. After each failure the store must still pass kvtstore
// check with the release it had (clients never see a mix they refuse), and
// running the same operation again must finish, leaving a store that checks
// with the change. Staging the release itself makes no write at all.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "crypto/random.h"
#include "platform/fs.h"
#include "publish/check.h"
#include "publish/folder_store.h"
#include "publish/publisher.h"
#include "publish/stage.h"
#include "release/signer.h"
#include "store/dir_source.h"
#include "testing/folder_fixture.h"

namespace kvt::publish {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kExpires = 4'000'000'000;

int64_t NowSeconds() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SigningKey Key(uint8_t n) {
  Ed25519Seed seed;
  seed.fill(n);
  return SigningKey::FromSeed(seed).value();
}

// A folder store whose writes fail on request: the write numbered fail_at
// (counting from 0; each local file of a batch Put and each PutLast count
// as one) fails before it reaches the folder. Every write is counted, so a
// run with no failure tells how many writes an operation makes.
class FaultyStore final : public StoreWriter {
 public:
  FaultyStore(std::string folder, int fail_at) : folder_(std::move(folder)), fail_at_(fail_at) {}

  int writes() const { return writes_; }
  bool failed() const { return failed_; }

  std::string Name() const override { return folder_.Name(); }
  Result<std::optional<int64_t>> Exists(std::string_view rel) override {
    return folder_.Exists(rel);
  }
  Result<std::string> Read(std::string_view rel) override { return folder_.Read(rel); }
  Result<std::vector<std::string>> List(std::string_view prefix) override {
    return folder_.List(prefix);
  }
  Status Put(std::string_view rel, std::string_view data) override {
    TRY(Step(rel));
    return folder_.Put(rel, data);
  }
  Status Put(std::span<const LocalPut> files) override {
    for (const LocalPut& f : files) {
      TRY(Step(f.rel));
      TRY(folder_.Put(std::span(&f, 1)));
    }
    return {};
  }
  Status PutLast(std::string_view rel, std::string_view data,
                 const std::optional<std::string>& old) override {
    TRY(Step(rel));
    return folder_.PutLast(rel, data, old);
  }
  std::optional<std::string> LocalPath(std::string_view rel) const override {
    return folder_.LocalPath(rel);
  }
  Result<std::unique_ptr<StoreLock>> Lock(const std::function<void()>& on_wait) override {
    return folder_.Lock(on_wait);
  }
  Result<int64_t> RemoveLeftovers() override { return folder_.RemoveLeftovers(); }

 private:
  Status Step(std::string_view rel) {
    if (writes_++ != fail_at_) return {};
    failed_ = true;
    return Fail(Errorf("injected failure writing %s", rel));
  }

  FolderStore folder_;
  int fail_at_;
  int writes_ = 0;
  bool failed_ = false;
};

// What kvtstore check says of a store: the version of each role, or the
// problem.
struct Checked {
  bool ok = false;
  std::string problem;
  uint32_t root = 0, timestamp = 0, engine = 0;
};

// One operation on a store, how many writes it makes, and the versions the
// store holds after it (before it: root, timestamp and engine targets v1).
struct Operation {
  const char* name;
  std::function<Status(StoreWriter&)> run;
  int writes;
  uint32_t root_after, timestamp_after, engine_after;
};

class PublishStepFailureTest : public test::FolderFixture {
 protected:
  // base: a store with root v1 and release 1 (engine targets v1, timestamp
  // v1); src2: the files of release 2, one changed enough to be patched.
  void SetUp() override {
    InitOptions init;
    init.store = Path("base");
    init.signers = {Key(1)};
    init.expires = kExpires;
    for (const auto& [role, n] : {std::pair{Role::kRoot, 1},
                                  {Role::kTimestamp, 2},
                                  {Role::kSnapshot, 3},
                                  {Role::kEngineTargets, 4}}) {
      init.roles[role] = KeySet{{Key(static_cast<uint8_t>(n)).public_key}, 1};
    }
    ASSERT_TRUE(InitStore(init).has_value());

    std::string big(256 * 1024, '\0');
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(big.data()), big.size()));
    Write("src1/bin/player.exe", "player one");
    Write("src1/data/big.bin", big);
    Write("src1/data/gone.txt", "only in one");
    big.replace(1000, 5, "12345");
    Write("src2/bin/player.exe", "player two");
    Write("src2/data/big.bin", big);
    Write("src2/data/new.txt", "only in two");
    Write("src2/data/more.txt", std::string(10000, 'm'));
    FolderStore base(Path("base"));
    const auto first = Publish(base, Release("src1"));
    ASSERT_TRUE(first.has_value()) << first.error().text();

    // Release 2 staged, complete, beside the base store, which it leaves
    // as it was: not one write reaches the store.
    const auto before = Listing("base");
    FaultyStore counted(Path("base"), -1);
    PublishOptions staged = Release("src2");
    staged.target.stage = Path("base-stage");
    const auto stage = Publish(counted, staged);
    ASSERT_TRUE(stage.has_value()) << stage.error().text();
    ASSERT_TRUE(StageComplete(ReadStage(Path("base-stage")).value()).value());
    EXPECT_EQ(counted.writes(), 0);
    EXPECT_EQ(Listing("base"), before);
  }

  PublishOptions Release(std::string_view folder) {
    PublishOptions opt;
    opt.components = {ComponentSource{"player-windows-amd64", Path(folder), "bin/player.exe", {}}};
    opt.targets_keys = {Key(4)};
    opt.snapshot_keys = {Key(3)};
    opt.timestamp_keys = {Key(2)};
    opt.expires = kExpires;
    opt.timestamp_expires = kExpires - 1000;
    return opt;
  }

  // A fresh copy of the base store, named after the step, and of the
  // stage beside it (StageOf).
  std::string CopyOfBase(std::string_view name) {
    const std::string store = Path(name);
    fs::copy(Path("base"), store, fs::copy_options::recursive);
    fs::copy(Path("base-stage"), StageOf(store), fs::copy_options::recursive);
    return store;
  }
  static std::string StageOf(const std::string& store) { return store + "-stage"; }

  // kvtstore check of store, objects included, from its own root/1.kvtm.
  Checked Check(const std::string& store) {
    Checked out;
    DirSource source(store);
    CheckOptions opt;
    opt.store = &source;
    opt.anchor = platform::ReadFile(store + "/root/1.kvtm").value();
    opt.temp_dir = Path("");
    auto report = CheckStore(Context(), opt);
    if (!report) {
      out.problem = report.error().text();
      return out;
    }
    out.ok = report->Ok();
    out.problem = report->refresh_error;
    for (const ObjectFailure& f : report->failures) out.problem += f.object + ": " + f.problem + "; ";
    for (const RoleExpiry& r : report->roles) {
      if (r.role == "root") out.root = r.version;
      if (r.role == "timestamp") out.timestamp = r.version;
      if (r.role == "engine targets") out.engine = r.version;
    }
    return out;
  }

  std::vector<Operation> Operations() {
    const auto ok = [](const auto& result) -> Status {
      if (!result) return Fail(result.error());
      return {};
    };
    return {
        {"publish",
         [this, ok](StoreWriter& s) { return ok(Publish(s, Release("src2"))); },
         // Four new objects, a patch of big.bin and the patch index, the
         // engine targets, the snapshot, the timestamp.
         9, 1, 2, 2},
        {"commit of a staged publish",
         [](StoreWriter& s) -> Status {
           TRY_ASSIGN(const Staged staged, ReadStage(StageOf(s.Name())));
           // The stage's files carry the fixture's long expiries.
           const SignPolicy policy{.now = NowSeconds(), .allow_expiry = true};
           TRY_ASSIGN(const Committed done, CommitStaged(s, staged, policy));
           // Whatever an earlier, failed commit left, every object and
           // patch is there now, taken in or found.
           if (done.objects_taken + done.patches_taken + done.held != 5) {
             return Fail(Errorf("took %d objects and %d patches, %d held already",
                                done.objects_taken, done.patches_taken, done.held));
           }
           return {};
         },
         // The same writes as the publish: the four objects and the patch
         // that waited in the stage, the patch index, the engine targets,
         // the snapshot, the timestamp.
         9, 1, 2, 2},
        {"timestamp",
         [ok](StoreWriter& s) {
           TimestampOptions opt;
           opt.keys = {Key(2)};
           opt.expires = kExpires - 500;
           return ok(ResignTimestamp(s, opt));
         },
         1, 1, 2, 1},
        {"rotate-root",
         [ok](StoreWriter& s) {
           RotateOptions opt;
           opt.changes[Role::kRoot] = KeySet{{Key(6).public_key}, 1};
           opt.signers = {Key(1), Key(6)};
           opt.expires = kExpires;
           return ok(RotateRoot(s, opt));
         },
         1, 2, 1, 1},
    };
  }
};

TEST_F(PublishStepFailureTest, EachFailedWriteLeavesACheckedStoreAndARerunFinishes) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    // A run without failures counts the writes, and is what every rerun
    // must reach.
    FaultyStore whole(CopyOfBase(std::string(op.name) + "-whole"), -1);
    ASSERT_TRUE(op.run(whole).has_value());
    const Checked done = Check(whole.Name());
    ASSERT_TRUE(done.ok) << done.problem;
    EXPECT_EQ(done.root, op.root_after);
    EXPECT_EQ(done.timestamp, op.timestamp_after);
    EXPECT_EQ(done.engine, op.engine_after);
    EXPECT_EQ(whole.writes(), op.writes);

    for (int step = 0; step < whole.writes(); ++step) {
      SCOPED_TRACE(Sprintf("write %d of %d", step + 1, whole.writes()));
      const std::string store = CopyOfBase(Sprintf("%s-%d", op.name, step));
      FaultyStore faulty(store, step);
      EXPECT_FALSE(op.run(faulty).has_value());
      EXPECT_TRUE(faulty.failed());
      // Every write before the last one is invisible to clients, and the
      // last one failed: the store is still the old one, whole.
      const Checked after_failure = Check(store);
      EXPECT_TRUE(after_failure.ok) << after_failure.problem;
      EXPECT_EQ(after_failure.root, 1u);
      EXPECT_EQ(after_failure.timestamp, 1u);
      EXPECT_EQ(after_failure.engine, 1u);

      FaultyStore again(store, -1);
      const Status rerun = op.run(again);
      ASSERT_TRUE(rerun.has_value()) << rerun.error().text();
      const Checked finished = Check(store);
      EXPECT_TRUE(finished.ok) << finished.problem;
      EXPECT_EQ(finished.root, op.root_after);
      EXPECT_EQ(finished.timestamp, op.timestamp_after);
      EXPECT_EQ(finished.engine, op.engine_after);
    }
  }
}

}  // namespace
}  // namespace kvt::publish
