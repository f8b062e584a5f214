// bootstrap against hostile stores: every way a store, or a mirror between
// it and the player, can lie about a release is refused with its exit code,
// and the install stays byte for byte as it was. Metadata the publisher
// would never write is forged here with the store's own keys, through the
// same writers kvtstore uses.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "base/format.h"
#include "crypto/sha256.h"
#include "publish/key_file.h"
#include "publish/publisher.h"
#include "publish/store_state.h"
#include "release/content_address.h"
#include "release/engine.h"
#include "release/key_id.h"
#include "release/root.h"
#include "release/signer.h"
#include "release/snapshot.h"
#include "release/timestamp.h"
#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

// Long past and comfortably ahead, in seconds since 1970.
constexpr int64_t kPast = 1'000'000'000;  // 2001-09-09 01:46:40 UTC
const int64_t kFuture =
    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count() +
    30 * 86400;

// One published release as the store holds it.
struct Release {
  std::string timestamp;  // timestamp.kvtm
  FileRef snapshot_ref;   // the timestamp's pin
  std::string snapshot;
  FileRef engine_ref;  // the snapshot's pin
  std::string engine;
  Engine body;  // the engine targets, parsed
};

struct Attack {
  std::string name;
  std::function<void()> run;  // turns the store (or the trusted state) hostile
  int code;                   // the update's exit code
  std::string error;          // the error text the update reports
};

class AttackTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    if (HasFatalFailure()) return;
    for (const auto& [role, name] : {std::pair{Role::kRoot, "root"},
                                     {Role::kTimestamp, "timestamp"},
                                     {Role::kSnapshot, "snapshot"},
                                     {Role::kEngineTargets, "targets"}}) {
      auto key = publish::ReadPrivateKey((base_ / "keys" / (std::string(name) + ".key")).string());
      ASSERT_TRUE(key.has_value()) << key.error().text();
      keys_[role] = *key;
    }
    // Two releases with the same paths and sizes: their metadata files have
    // equal lengths, so swapping one for the other is caught by its hash.
    ASSERT_EQ(Publish(Version(1), "b1").code, 0);
    first_ = Capture();
    ASSERT_EQ(Bootstrap({"update"}).code, 0);
    ASSERT_EQ(Publish(Version(2), "b2").code, 0);
    second_ = Capture();
    ASSERT_EQ(Bootstrap({"update"}).code, 0);
    // Every case starts from this store and this install (v2 current, v1
    // previous, trusted copies of release 2).
    fs::copy(store_, base_ / "clean-store", fs::copy_options::recursive);
    fs::copy(install_, base_ / "clean-install", fs::copy_options::recursive);
  }

  static Files Version(int n) {
    return {{"data/a.bin", Incompressible(3000, n)},
            {"data/b.txt", Compressible(6000, static_cast<char>('a' + n))},
            {"data/c.bin", Incompressible(5000, 100 + n)}};
  }

  Release Capture() const {
    Release r;
    auto st = publish::LoadStore(store_.string());
    EXPECT_TRUE(st.has_value()) << st.error().text();
    r.timestamp = ReadAll(store_ / "timestamp.kvtm");
    r.snapshot_ref = st->timestamp->snapshot;
    r.snapshot = ReadAll(store_ / MetaPath(r.snapshot_ref.hash));
    r.engine_ref = st->snapshot->targets;
    r.engine = ReadAll(store_ / MetaPath(r.engine_ref.hash));
    r.body = *st->engine;
    return r;
  }

  void Reset() {
    fs::remove_all(store_);
    fs::remove_all(install_);
    fs::copy(base_ / "clean-store", store_, fs::copy_options::recursive);
    fs::copy(base_ / "clean-install", install_, fs::copy_options::recursive);
  }

  const SigningKey& Key(Role role) { return keys_.at(role); }

  static std::string Sign(Role role, const std::string& body, const std::vector<SigningKey>& keys) {
    auto env = SignEnvelope(role, body, keys);
    EXPECT_TRUE(env.has_value()) << env.error().text();
    auto bytes = env->Bytes();
    EXPECT_TRUE(bytes.has_value()) << bytes.error().text();
    return *bytes;
  }

  // Stores a snapshot or engine-targets file under its content address and
  // returns a pin of it that claims version.
  FileRef Pin(const std::string& file, uint32_t version) {
    const FileRef ref{Sha256Sum(file), static_cast<uint32_t>(file.size()), version};
    WriteAll(store_ / MetaPath(ref.hash), file);
    return ref;
  }

  std::string EngineFile(const Engine& e, std::vector<SigningKey> keys = {}) {
    auto body = e.Bytes();
    EXPECT_TRUE(body.has_value()) << body.error().text();
    return Sign(Role::kEngineTargets, *body,
                keys.empty() ? std::vector{Key(Role::kEngineTargets)} : keys);
  }
  std::string SnapshotFile(const FileRef& targets, uint32_t version, int64_t expires,
                           std::vector<SigningKey> keys = {}) {
    Snapshot s;
    s.version = version;
    s.expires = expires;
    s.targets = targets;
    return Sign(Role::kSnapshot, s.Bytes().value(),
                keys.empty() ? std::vector{Key(Role::kSnapshot)} : keys);
  }
  std::string TimestampFile(const FileRef& snapshot, uint32_t version, int64_t expires,
                            std::vector<SigningKey> keys = {}) {
    Timestamp t;
    t.version = version;
    t.expires = expires;
    t.snapshot = snapshot;
    return Sign(Role::kTimestamp, t.Bytes().value(),
                keys.empty() ? std::vector{Key(Role::kTimestamp)} : keys);
  }
  void ServeTimestamp(const std::string& file) { WriteAll(store_ / "timestamp.kvtm", file); }

  // Serves e as release 3: engine targets, a snapshot v3 and a timestamp v3,
  // all signed by their own keys and valid for a month.
  void ServeEngine(const Engine& e) {
    const FileRef targets = Pin(EngineFile(e), e.version);
    ServeTimestamp(TimestampFile(Pin(SnapshotFile(targets, 3, kFuture), 3), 3, kFuture));
  }
  // Release 2's engine targets as version 3 with a change.
  void ServeChanged(const std::function<void(Engine&)>& change) {
    Engine e = second_.body;
    e.version = 3;
    change(e);
    ServeEngine(e);
  }

  // A root after the store's root v1 with a change, signed by keys.
  void ServeRoot(const std::function<void(Root&)>& change, const std::vector<SigningKey>& keys) {
    auto st = publish::LoadStore(store_.string());
    ASSERT_TRUE(st.has_value()) << st.error().text();
    Root r = st->root;
    r.version = 2;
    r.expires = kFuture;
    change(r);
    WriteAll(store_ / "root/2.kvtm", Sign(Role::kRoot, r.Bytes().value(), keys));
  }

  // The install without staging folders: an update that fails may leave one
  // behind for the next run, but nothing the player runs from.
  std::map<std::string, std::string> Installed() const {
    auto out = Listing();
    std::erase_if(out, [](const auto& kv) { return IsStaging(kv.first); });
    return out;
  }
  static bool IsStaging(const std::string& rel) {
    const std::string top = rel.substr(0, rel.find('/', 5));
    return top.ends_with(".partial") || top.ends_with(".rebuild");
  }

  // Every file a staging folder holds: each must be the content of a signed
  // file, never a byte the store slipped in.
  void ExpectStagingHoldsOnlySignedContent() const {
    std::set<std::string> signed_content = {Hex(Sha256Sum(player_))};
    for (const Files& files : {Version(1), Version(2)}) {
      for (const auto& [rel, content] : files) signed_content.insert(Hex(Sha256Sum(content)));
    }
    for (const auto& [rel, digest] : Listing()) {
      if (!IsStaging(rel) || digest == "dir") continue;
      EXPECT_TRUE(signed_content.contains(digest)) << rel << " holds unsigned content";
    }
  }

  // Runs each attack on a fresh copy of the store and install, then an
  // update: refused with the attack's code and error, the install as it was.
  void RunAttacks(const std::vector<Attack>& attacks) {
    for (const Attack& a : attacks) {
      SCOPED_TRACE(a.name);
      Reset();
      const auto before = Installed();
      a.run();
      if (HasFatalFailure()) return;
      const Ran r = Bootstrap({"update"});
      EXPECT_EQ(r.code, a.code) << r.err;
      EXPECT_NE(r.err.find(" ERROR " + a.error + "\n"), std::string::npos) << r.err;
      EXPECT_EQ(Installed(), before);
      ExpectStagingHoldsOnlySignedContent();
    }
  }

  std::map<Role, SigningKey> keys_;
  Release first_, second_;
};

TEST_F(AttackTest, HostileMetadataIsRefusedAndInstallStaysAsItWas) {
  std::vector<Attack> attacks = {
      // Rollback: an older release offered again.
      {"old timestamp", [&] { ServeTimestamp(first_.timestamp); }, 3,
       "Rollback: rollback rejected: timestamp version 1 is older than trusted 2"},
      {"new timestamp pinning the old snapshot",
       [&] { ServeTimestamp(TimestampFile(first_.snapshot_ref, 3, kFuture)); }, 3,
       "Rollback: rollback rejected: snapshot (via timestamp) version 1 is older than trusted 2"},
      {"new snapshot pinning the old engine targets",
       [&] {
         ServeTimestamp(
             TimestampFile(Pin(SnapshotFile(first_.engine_ref, 3, kFuture), 3), 3, kFuture));
       },
       3,
       "Rollback: rollback rejected: engine targets (via snapshot) version 1 is older than trusted "
       "2"},
      {"old release to a client that lost its timestamp and snapshot copies",
       [&] {
         // As after a rotation of the timestamp keys, which drops those two
         // copies: only the kept engine targets stand against the replay.
         fs::remove(In("launcher/state/timestamp.kvtm"));
         fs::remove(In("launcher/state/snapshot.kvtm"));
         ServeTimestamp(first_.timestamp);
       },
       3, "Rollback: rollback rejected: engine targets version 1 is older than trusted 2"},

      // Freeze: a release kept past its expiry so no update is ever seen.
      {"expired timestamp", [&] { ServeTimestamp(TimestampFile(second_.snapshot_ref, 3, kPast)); },
       3,
       "Expired: timestamp v3 expired at 2001-09-09 01:46:40 +0000 UTC (freeze attack or stale "
       "mirror)"},
      {"expired snapshot",
       [&] {
         ServeTimestamp(
             TimestampFile(Pin(SnapshotFile(second_.engine_ref, 3, kPast), 3), 3, kFuture));
       },
       3, "Expired: snapshot v3 expired"},
      {"expired engine targets", [&] { ServeChanged([](Engine& e) { e.expires = kPast; }); }, 3,
       "Expired: engine targets v3 expired"},
      {"expired root", [&] { ServeRoot([](Root& r) { r.expires = kPast; }, {Key(Role::kRoot)}); },
       3, "Expired: root v2 expired at 2001-09-09 01:46:40 +0000 UTC"},

      // Mix and match: files of two releases combined.
      // A client that keeps the pinned file already never asks the store
      // for it again; one that does not (a new install, a lost copy) does.
      {"snapshot of release 1 under release 2's address",
       [&] {
         ASSERT_EQ(first_.snapshot.size(), second_.snapshot.size());
         WriteAll(store_ / MetaPath(second_.snapshot_ref.hash), first_.snapshot);
         fs::remove(In("launcher/state/snapshot.kvtm"));
       },
       3, "HashMismatch: snapshot hash does not match the pinned hash"},
      {"engine targets of release 1 under release 2's address",
       [&] {
         ASSERT_EQ(first_.engine.size(), second_.engine.size());
         WriteAll(store_ / MetaPath(second_.engine_ref.hash), first_.engine);
         fs::remove(In("launcher/state/engine.kvtm"));
       },
       3, "HashMismatch: engine targets hash does not match the pinned hash"},
      {"snapshot of release 1 relabelled as version 3",
       [&] {
         FileRef ref = first_.snapshot_ref;
         ref.version = 3;
         ServeTimestamp(TimestampFile(ref, 3, kFuture));
       },
       3, "HashMismatch: snapshot version differs from the timestamp's"},
      {"engine targets of release 1 relabelled as version 3",
       [&] {
         FileRef ref = first_.engine_ref;
         ref.version = 3;
         ServeTimestamp(TimestampFile(Pin(SnapshotFile(ref, 3, kFuture), 3), 3, kFuture));
       },
       3, "HashMismatch: engine targets version differs from the snapshot's"},

      // Endless data: files far larger than anything signed allows.
      {"oversized timestamp", [&] { WriteAll(store_ / "timestamp.kvtm", std::string(16385, 'T')); },
       1, "timestamp.kvtm exceeds 16384 bytes"},
      {"oversized root", [&] { WriteAll(store_ / "root/2.kvtm", std::string(65537, 'R')); }, 1,
       "root/2.kvtm exceeds 65536 bytes"},
      {"snapshot pinned with a length past the limit",
       [&] {
         FileRef ref = second_.snapshot_ref;
         ref.length = 8 * 1024 * 1024 + 1;
         ServeTimestamp(TimestampFile(ref, 3, kFuture));
       },
       3, "LengthMismatch: pinned snapshot length 8388609 is out of range"},
      {"snapshot longer than its pin",
       [&] {
         WriteAll(store_ / MetaPath(second_.snapshot_ref.hash),
                  second_.snapshot + std::string(1 << 20, 'x'));
         fs::remove(In("launcher/state/snapshot.kvtm"));
       },
       1,
       Sprintf("%s exceeds %d bytes", MetaPath(second_.snapshot_ref.hash),
               second_.snapshot.size())},

      // Signatures: too few, or by keys the root does not give the role.
      {"timestamp without signatures",
       [&] {
         ServeTimestamp(
             Sign(Role::kTimestamp, ParseSigned(second_.timestamp, Role::kTimestamp)->body, {}));
       },
       3, "BadSignature: timestamp metadata has 0 valid timestamp signatures, threshold 1"},
      {"timestamp signed by the snapshot key",
       [&] {
         ServeTimestamp(TimestampFile(second_.snapshot_ref, 3, kFuture, {Key(Role::kSnapshot)}));
       },
       3, "BadSignature: timestamp metadata has 0 valid timestamp signatures, threshold 1"},
      {"timestamp with a damaged signature",
       [&] {
         std::string file = TimestampFile(second_.snapshot_ref, 3, kFuture);
         file[file.size() - 1] ^= 1;
         ServeTimestamp(file);
       },
       3, "BadSignature: timestamp metadata has 0 valid timestamp signatures, threshold 1"},
      {"snapshot signed by the timestamp key",
       [&] {
         ServeTimestamp(TimestampFile(
             Pin(SnapshotFile(second_.engine_ref, 3, kFuture, {Key(Role::kTimestamp)}), 3), 3,
             kFuture));
       },
       3, "BadSignature: snapshot metadata has 0 valid snapshot signatures, threshold 1"},
      {"engine targets signed by the root key",
       [&] {
         Engine e = second_.body;
         e.version = 3;
         const FileRef targets = Pin(EngineFile(e, {Key(Role::kRoot)}), 3);
         ServeTimestamp(TimestampFile(Pin(SnapshotFile(targets, 3, kFuture), 3), 3, kFuture));
       },
       3,
       "BadSignature: engine-targets metadata has 0 valid engine-targets signatures, threshold 1"},
      {"engine targets signed by another store's key",
       [&] {
         Engine e = second_.body;
         e.version = 3;
         const FileRef targets = Pin(EngineFile(e, {publish::NewKey().value()}), 3);
         ServeTimestamp(TimestampFile(Pin(SnapshotFile(targets, 3, kFuture), 3), 3, kFuture));
       },
       3,
       "BadSignature: engine-targets metadata has 0 valid engine-targets signatures, threshold 1"},
      {"one timestamp key of the two a new root requires",
       [&] {
         // Root v2 asks for two timestamp keys; the store's timestamp has
         // the signature of only one of them.
         const SigningKey extra = publish::NewKey().value();
         ServeRoot(
             [&](Root& r) {
               r.keys.push_back(extra.public_key);
               r.roles[Role::kTimestamp].key_ids.push_back(extra.key_id);
               r.roles[Role::kTimestamp].threshold = 2;
             },
             {Key(Role::kRoot)});
       },
       3, "BadSignature: timestamp metadata has 1 valid timestamp signatures, threshold 2"},
      {"one timestamp key signing twice where two keys are required",
       [&] {
         const SigningKey extra = publish::NewKey().value();
         ServeRoot(
             [&](Root& r) {
               r.keys.push_back(extra.public_key);
               r.roles[Role::kTimestamp].key_ids.push_back(extra.key_id);
               r.roles[Role::kTimestamp].threshold = 2;
             },
             {Key(Role::kRoot)});
         ServeTimestamp(TimestampFile(second_.snapshot_ref, 3, kFuture,
                                      {Key(Role::kTimestamp), Key(Role::kTimestamp)}));
       },
       3, "BadSignature: timestamp metadata has 1 valid timestamp signatures, threshold 2"},

      {"timestamp signed by a small-order key without its private key",
       [&] {
         // A point of order 8 as the timestamp key: with S = 0 the check
         // [S]B - [k]A = R holds whenever R is the small-order point -[k]A,
         // so each of these signatures, made without any private key,
         // passes with odds of one in eight where such a key is trusted.
         Bytes32 small{};
         const char* hex = "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";
         for (size_t i = 0; i < 32; ++i) small[i] = std::stoi(std::string(hex + 2 * i, 2), 0, 16);
         const Bytes32 id = KeyID(small);
         ServeRoot(
             [&](Root& r) {
               r.keys.push_back(small);
               r.roles[Role::kTimestamp] = RoleKeys{1, {id}};
             },
             {Key(Role::kRoot)});
         Timestamp ts;
         ts.version = 3;
         ts.expires = kFuture;
         ts.snapshot = second_.snapshot_ref;
         Signed env{Role::kTimestamp, ts.Bytes().value(), {}};
         for (const char* r : {"0100000000000000000000000000000000000000000000000000000000000000",
                               "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                               "0000000000000000000000000000000000000000000000000000000000000000",
                               "0000000000000000000000000000000000000000000000000000000000000080",
                               hex,
                               "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
                               "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                               "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"}) {
           Signature sig{id, {}};
           for (size_t i = 0; i < 32; ++i) sig.sig[i] = std::stoi(std::string(r + 2 * i, 2), 0, 16);
           env.sigs.push_back(sig);
         }
         ServeTimestamp(env.Bytes().value());
       },
       3, "BadSignature: timestamp metadata has 0 valid timestamp signatures, threshold 1"},

      // Root rotation: a new root must be signed by the keys of the old one.
      {"new root signed only by its own new key",
       [&] {
         const SigningKey attacker = publish::NewKey().value();
         ServeRoot(
             [&](Root& r) {
               r.keys.push_back(attacker.public_key);
               r.roles[Role::kRoot] = RoleKeys{1, {attacker.key_id}};
               r.roles[Role::kTimestamp] = RoleKeys{1, {attacker.key_id}};
             },
             {attacker});
       },
       3, "BadSignature: root metadata has 0 valid root signatures, threshold 1"},
      {"new root signed only by the old key while naming another root key",
       [&] {
         const SigningKey next = publish::NewKey().value();
         ServeRoot(
             [&](Root& r) {
               r.keys.push_back(next.public_key);
               r.roles[Role::kRoot] = RoleKeys{1, {next.key_id}};
             },
             {Key(Role::kRoot)});
       },
       3, "BadSignature: root metadata has 0 valid root signatures, threshold 1"},
      {"root 2 claiming version 3",
       [&] { ServeRoot([](Root& r) { r.version = 3; }, {Key(Role::kRoot)}); }, 3,
       "RootChain: root/2.kvtm carries version 3"},
  };

  // Unsafe paths: names that escape the version folder or that Windows
  // turns into devices or other files.
  for (const std::string path :
       {"../evil.exe", "bin/../../evil.exe", "/etc/evil", "bin\\evil.exe", "..\\..\\evil.exe",
        "c:evil.exe", "C:/Windows/evil.exe", "CON", "nul.txt", "Aux.tar.gz", "bin/lpt3.log",
        "bin/COM1", "bin/evil.", "bin/evil ", "bin//evil", "bin/./evil", "bin/tab\tevil",
        "BIN/PLAYER.EXE"}) {
    attacks.push_back({"file path " + Quote(path),
                       [this, path] {
                         ServeChanged([&](Engine& e) {
                           kvt::EngineFile f = e.components[0].files[0];
                           f.path = path;
                           e.components[0].files.push_back(f);
                         });
                       },
                       3, "BadFormat: invalid file entry " + Quote(path)});
  }
  // Names that pass the path rule but that Windows still opens as devices.
  struct DevicePath {
    std::string path;
    std::string problem;
  };
  for (const DevicePath& d : std::vector<DevicePath>{
           {"aux .txt", "a file name that Windows takes for the device AUX"},
           {"bin/CONIN$", "a file name that Windows takes for the device CONIN$"},
           {"bin/conout$.log", "a file name that Windows takes for the device CONOUT$"},
           {"COM\xc2\xb9", "a file name that Windows takes for the device COM\xc2\xb9"},
           {"lpt\xc2\xb3/x", "a folder name that Windows takes for the device LPT\xc2\xb3"}}) {
    attacks.push_back({"file path " + Quote(d.path),
                       [this, path = d.path] {
                         ServeChanged([&](Engine& e) {
                           kvt::EngineFile f = e.components[0].files[0];
                           f.path = path;
                           e.components[0].files.push_back(f);
                         });
                       },
                       3,
                       "BadFormat: component \"player-windows-amd64\" cannot be installed: file " +
                           Quote(d.path) + " has " + d.problem});
  }
  attacks.push_back(
      {"entry outside the component's files",
       [this] { ServeChanged([](Engine& e) { e.components[0].entry = "../bin/player.exe"; }); }, 3,
       "BadFormat: invalid component \"player-windows-amd64\""});
  attacks.push_back({"component name that climbs out",
                     [this] {
                       ServeChanged([](Engine& e) {
                         Component c = e.components[0];
                         c.name = "../player";
                         e.components.push_back(c);
                       });
                     },
                     3, "BadFormat: invalid component \"../player\""});

  // Arbitrary files: objects that are not the signed bytes.
  const std::string fresh = Incompressible(7000, 77);
  const auto with_fresh_file =
      [this, fresh](const std::function<std::string(const std::string&)>& object) {
        Files files = Version(2);
        files["data/new.bin"] = fresh;
        ASSERT_EQ(Publish(files, "b3").code, 0);
        WriteAll(ObjectOf(fresh), object(fresh));
      };
  const std::string object_error =
      "HashMismatch: data/new.bin: downloaded object does not match the signed hash";
  attacks.push_back(
      {"object with other bytes",
       [=] { with_fresh_file([](const std::string& s) { return Incompressible(s.size(), 78); }); },
       3, object_error});
  attacks.push_back({"object one byte short",
                     [=] { with_fresh_file([](const std::string& s) { return s.substr(1); }); }, 3,
                     object_error});
  attacks.push_back(
      {"object longer than signed and different",
       [=] {
         with_fresh_file([](const std::string& s) { return Incompressible(s.size() + 4096, 79); });
       },
       3, object_error});
  attacks.push_back({"object emptied",
                     [=] { with_fresh_file([](const std::string&) { return ""; }); }, 3,
                     object_error});

  RunAttacks(attacks);
}

TEST_F(AttackTest, FilesTheMetadataDoesNotNameNeverReachTheInstall) {
  // Objects, metadata and look-alike files dropped into the store beside a
  // real release: only what the engine targets list is installed.
  Files files = Version(2);
  files["data/d.bin"] = Incompressible(2000, 5);
  ASSERT_EQ(Publish(files, "b3").code, 0);
  const std::string unsigned_bytes = Incompressible(2000, 6);
  WriteAll(store_ / ObjectPath(Sha256Sum(unsigned_bytes)), unsigned_bytes);
  WriteAll(store_ / "meta" / (Hex(Sha256Sum(unsigned_bytes)) + ".kvtm"), unsigned_bytes);
  WriteAll(store_ / "data/evil.bin", unsigned_bytes);
  WriteAll(store_ / "bin/player.exe", unsigned_bytes);
  WriteAll(store_ / "game/3/data/evil.bin", unsigned_bytes);

  const Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  files["bin/player.exe"] = player_;
  std::map<std::string, std::string> expected;
  for (const auto& [rel, content] : files) expected["game/3/" + rel] = Hex(Sha256Sum(content));
  auto got = Listing();
  std::erase_if(
      got, [](const auto& kv) { return !kv.first.starts_with("game/3/") || kv.second == "dir"; });
  EXPECT_EQ(got, expected);
}

TEST_F(AttackTest, DecompressionBombStopsOnePastTheSignedSize) {
  // kvtstore stores 32 MiB of zeros as a raw DEFLATE object of a few KiB.
  Files files = Version(2);
  files["data/zeros.bin"] = std::string(32 << 20, '\0');
  ASSERT_EQ(Publish(files, "bomb").code, 0);
  auto st = publish::LoadStore(store_.string());
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // Signed as its first 4 KiB: a decoder that stopped at the signed size
  // would find the right hash and install the file.
  Engine e = *st->engine;
  e.version = 4;
  for (kvt::EngineFile& f : e.components[0].files) {
    if (f.path != "data/zeros.bin") continue;
    ASSERT_EQ(f.codec, kCodecDeflate);
    ASSERT_LT(f.object_size, 1u << 20);
    f.size = 4096;
    f.hash = Sha256Sum(std::string(4096, '\0'));
  }
  const FileRef targets = Pin(EngineFile(e), 4);
  ServeTimestamp(TimestampFile(Pin(SnapshotFile(targets, 4, kFuture), 4), 4, kFuture));
  const auto before = Installed();

  // No file may grow past 8 MiB: decoding the whole bomb would fail with
  // "File too large" instead of the hash check.
  const Ran r = RunBinaryWithFileLimit(BinaryPath("bootstrap"), BootstrapArgs({"update"}), 8 << 20);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(
      r.err.find(
          " ERROR HashMismatch: data/zeros.bin: decoded file does not match the signed hash\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(Installed(), before);
  // Neither the file nor its temporary file stays.
  EXPECT_FALSE(fs::exists(In("game/4.partial/data/zeros.bin")));
  if (fs::exists(In("game/4.partial/data"))) {
    for (const auto& e : fs::directory_iterator(In("game/4.partial/data"))) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".kvt-")) << e.path();
    }
  }
}

TEST_F(AttackTest, ObjectLongerThanSignedIsReadOnlyToItsSignedSize) {
  // The right object followed by 64 MiB more: the install takes the signed
  // bytes and never reads further (a file-size limit of 8 MiB would stop a
  // download that did).
  Files files = Version(2);
  files["data/d.bin"] = Incompressible(100000, 8);
  ASSERT_EQ(Publish(files, "b3").code, 0);
  {
    std::ofstream out(ObjectOf(files["data/d.bin"]), std::ios::binary | std::ios::app);
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) out << mib;
  }
  const Ran r = RunBinaryWithFileLimit(BinaryPath("bootstrap"), BootstrapArgs({"update"}), 8 << 20);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Read("game/3/data/d.bin"), files["data/d.bin"]);
  EXPECT_NE(r.err.find("\"downloadedBytes\":100000,"), std::string::npos) << r.err;
}

// The anchor of another store (or of the store before its keys were made
// anew) is a security failure like any signature no trusted key made, and
// the message says what is wrong rather than only counting signatures.
TEST_F(AttackTest, AnchorOfAnotherStoreIsNamedAsSuch) {
  ASSERT_EQ(Publish(Version(1), "b1").code, 0);
  const fs::path other = base_ / "other-store";
  ASSERT_EQ(RunBinary(BinaryPath("kvtstore"), {"demo-keys", (base_ / "other-keys").string()}).code, 0);
  ASSERT_EQ(RunBinary(BinaryPath("kvtstore"),
                      {"init", "-store", other.string(), "-keys", (base_ / "other-keys").string()})
                .code,
            0);
  const auto before = Installed();
  const Ran r = Bootstrap({"-anchor", (other / "root/1.kvtm").string(), "update"});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find(" ERROR the trust anchor does not belong to this store (its root/1.kvtm differs): "
                       "BadSignature: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Installed(), before);
}

TEST_F(AttackTest, CurrentJsonPointingOutsideTheInstallIsRefused) {
  // A copy of the player outside the install folder that would write down
  // any start: a current.json naming it must never make it run.
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside / "bin");
  fs::copy_file(BinaryPath("player"), outside / "bin/player.exe");
  fs::permissions(outside / "bin/player.exe", fs::perms::owner_all, fs::perm_options::add);
  const fs::path record = base_ / "started.json";
  const std::string back = "../../../outside/bin/player.exe";  // from game/2/ up to base_
  const auto current = [](const std::string& dir, const std::string& entry,
                          const std::string& previous) {
    std::string json = "{\"version\": 2, \"buildId\": \"b2\", \"dir\": \"" + dir +
                       "\", \"entry\": \"" + entry + "\"";
    if (!previous.empty()) json += ", \"previous\": " + previous;
    return json + ", \"installedAt\": \"2024-01-01T00:00:00Z\"}";
  };
  const std::vector<std::string> launch = {"-wait-exit", "launch", "--", "-record",
                                           record.string()};
  std::vector<std::string> run = launch;
  run[1] = "run";
  struct Case {
    std::string name;
    std::string current_json;
    std::vector<std::string> command;
    int code;
    std::string error;
  } cases[] = {
      {"launch from a folder that climbs out", current("../outside", "bin/player.exe", ""), launch,
       1, "nothing is installed"},
      {"launch from an absolute folder", current(outside.string(), "bin/player.exe", ""), launch, 1,
       "nothing is installed"},
      {"launch an entry that climbs out", current("game/2", back, ""), launch, 1,
       "nothing is installed"},
      {"run an entry that climbs out", current("game/2", back, ""), run, 1, "nothing is installed"},
      {"launch an absolute entry", current("game/2", (outside / "bin/player.exe").string(), ""),
       launch, 1, "nothing is installed"},
      {"roll back to a folder that climbs out",
       current("game/2", "bin/player.exe",
               "{\"version\": 1, \"dir\": \"../outside\", \"buildId\": \"b1\", \"entry\": "
               "\"bin/player.exe\"}"),
       {"rollback"},
       1,
       "no previous version is kept"},
      {"roll back to an entry that climbs out",
       current("game/2", "bin/player.exe",
               "{\"version\": 1, \"dir\": \"game/1\", \"buildId\": \"b1\", \"entry\": \"" + back +
                   "\"}"),
       {"rollback"},
       1,
       "no previous version is kept"},
  };
  // The genuine record launches the installed player, which writes the
  // record: so an absent record below means no player started.
  Ran r = Bootstrap(launch);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(fs::exists(record));
  fs::remove(record);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    WriteAll(In("launcher/state/current.json"), c.current_json);
    const auto before = Listing();
    r = Bootstrap(c.command);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(" ERROR " + c.error + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(record)) << "the player outside the install folder was started";
    fs::remove(record);
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(ReadAll(outside / "bin/player.exe"), player_);
  }
}

}  // namespace
}  // namespace kvt::test
