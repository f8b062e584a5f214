// The publisher's library, called directly where the binary would hide what
// matters: which codec an object gets, that existing objects stay untouched,
// how the Exec bit is decided, expiry parsing and the store walk.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "base/format.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "publish/key_file.h"
#include "publish/objects.h"
#include "publish/publisher.h"
#include "publish/stage.h"
#include "publish/store_state.h"
#include "release/content_address.h"
#include "release/decode.h"
#include "release/patch_index.h"
#include "release/signer.h"
#include "testing/folder_fixture.h"
#include "testing/result.h"

namespace kvt::publish {
namespace {

namespace fs = std::filesystem;

// The result is raw random bytes, not readable text, and differs on each call. The tests lean on
// both: deflate cannot shrink it, and two calls give contents with nothing in common, so a patch
// between them does not pay.
std::string RandomText(size_t n) {
  std::string s(n, '\0');
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

// The seed is n repeated in every byte, so the same n gives the same key pair each time. That is
// how a test can sign with Key(4) after Init put that key's public half into the root, without
// passing keys around.
SigningKey Key(uint8_t n) {
  Ed25519Seed seed;
  seed.fill(n);
  return SigningKey::FromSeed(seed).value();
}

// Init and PublishFolder work on the same folder, "store", and agree on the key numbers below, so
// Init has to run before the first publish. A publish that signed with another number would not
// match the roles the root names.
class PublishTest : public test::FolderFixture {
 protected:
  // A store whose four roles each have one key: 1 root, 2 timestamp,
  // 3 snapshot, 4 engine targets.
  void Init() {
    InitOptions opt;
    opt.store = Path("store");
    opt.signers = {Key(1)};
    opt.expires = 4'000'000'000;
    // Each role gets a key set of one key with threshold 1, so a single signature is enough for
    // it. The numbers must stay in step with the keys that the publish helpers sign with.
    for (const auto& [role, n] : {std::pair{Role::kRoot, 1},
                                  {Role::kTimestamp, 2},
                                  {Role::kSnapshot, 3},
                                  {Role::kEngineTargets, 4}}) {
      opt.roles[role] = KeySet{{Key(static_cast<uint8_t>(n)).public_key}, 1};
    }
    // A failed ASSERT leaves Init alone, not the test that called it, so the test would go on and
    // fail again at its first publish.
    ASSERT_TRUE(InitStore(opt).has_value());
  }
  // Publishes a folder as the next release, with no entry file and the default choice of patches.
  // The Result is handed back unopened, so the caller decides whether a failure is expected.
  Result<Published> PublishFolder(std::string_view folder, std::vector<std::string> exec = {}) {
    PublishOptions opt;
    opt.store = Path("store");
    opt.components = {ComponentSource{"player-windows-amd64", Path(folder), "", std::move(exec)}};
    opt.targets_keys = {Key(4)};
    opt.snapshot_keys = {Key(3)};
    opt.timestamp_keys = {Key(2)};
    opt.expires = opt.timestamp_expires = 4'000'000'000;
    return Publish(opt);
  }
  // The reference points into p, so p must outlive it. The path must be a file of the release's
  // first component, because the result of Find is dereferenced without a check.
  const EngineFile& FileOf(const Published& p, std::string_view path) {
    return *p.engine.components.at(0).Find(path);
  }
};

// Publishes five files in one release and follows each from its engine entry to its object in the
// store and back to its contents. The empty and the one-byte file are stored as they are, because
// deflate's own framing would make them longer than the input.
TEST_F(PublishTest, ObjectsAreDeflatedOnlyWhenThatIsSmaller) {
  Init();
  struct Case {
    const char* path;
    std::string data;
    uint8_t codec;
  } cases[] = {
      {"compressible.txt", std::string(100'000, 'z'), kCodecDeflate},
      {"random.bin", RandomText(100'000), kCodecStored},
      {"empty", "", kCodecStored},
      {"one-byte", "x", kCodecStored},
      // Larger than the copy buffers, so the compressor streams.
      {"large.txt", std::string(300'000, 'a') + RandomText(1000), kCodecDeflate},
  };
  for (const Case& c : cases) Write(std::string("src/") + c.path, c.data);
  const Published p = PublishFolder("src").value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const EngineFile& f = FileOf(p, c.path);
    EXPECT_EQ(f.codec, c.codec);
    const std::string object =
        platform::ReadFile(Path("store/" + ObjectPath(f.object_hash))).value();
    // An object is named by the hash of the bytes as they lie in the store, after any compression,
    // so the sum is taken over the object before it is decoded.
    EXPECT_EQ(Sha256Sum(object), f.object_hash);
    if (c.codec == kCodecDeflate) {
      EXPECT_LT(object.size(), c.data.size());
    }
    StringReader in(object);
    StringSink out;
    // The size passed is one more than the contents need, so the empty file passes 1 rather than
    // 0. The comparison after it is what proves that the length is exact.
    ASSERT_TRUE(Decode(f.codec, in, out, c.data.size() + 1).has_value());
    EXPECT_EQ(out.data(), c.data);
  }
  for (const auto& [path, hash] : Listing("store/objects")) {
    EXPECT_EQ(path.find(".incoming"), std::string::npos) << "a temporary file stayed behind";
  }
}

// Publishes twice and checks both the counts and the file times, since a count alone would not
// show that an object had been replaced by an identical one.
TEST_F(PublishTest, ExistingObjectsAreNotRewritten) {
  Init();
  Write("src/same.txt", std::string(5000, 's'));
  Write("src/same.bin", RandomText(5000));
  Write("src/changes.txt", "first");
  const Published first = PublishFolder("src").value();
  EXPECT_EQ(first.objects.written, 3);

  // The times are set back a year so that any rewrite stands out. Two publishes in quick
  // succession could otherwise leave times too close to tell apart.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  for (const auto& [path, hash] : Listing("store/objects"))
    fs::last_write_time(Path("store/objects/" + path), old_time);

  Write("src/changes.txt", "second");
  Write("src/copy.txt", std::string(5000, 's'));  // the same content under another name
  const Published second = PublishFolder("src").value();
  EXPECT_EQ(second.engine.version, 2u);
  EXPECT_EQ(second.objects.written, 1);
  // The count goes by file, not by distinct object: same.txt, same.bin and copy.txt make 3, though
  // same.txt and copy.txt share one object. The one object written is that of changes.txt.
  EXPECT_EQ(second.objects.present, 3);
  EXPECT_EQ(FileOf(second, "copy.txt").object_hash, FileOf(first, "same.txt").object_hash);
  for (const char* path : {"same.txt", "same.bin"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fs::last_write_time(Path("store/" + ObjectPath(FileOf(first, path).object_hash))),
              old_time);
  }
}

// A dry run makes and counts every object and patch as the real run does,
// writing nothing, so its counts are what the real run then writes, file
// for file, whatever the store holds already: here the store holds the
// objects of its first release, and its current release is another one.
// A staged run counts the same and keeps those files in the stage.
TEST_F(PublishTest, ADryRunCountsWhatThePublishThenWrites) {
  using Files = std::map<std::string, std::string>;
  const std::string big = RandomText(64 * 1024);  // incompressible: a patch of it pays
  std::string big_changed = big;
  big_changed.replace(1000, 5, "12345");
  const Files first = {{"a.txt", std::string(3000, 'a')},
                       {"b.bin", RandomText(3000)},
                       {"c.txt", "c"},
                       {"d.bin", big}};
  // Two contents are added to the first release, so two objects are new. Files whose contents did
  // not change need no patch.
  Files some = first;
  some["e.txt"] = "new";
  some["f.bin"] = RandomText(500);
  // Four files, one new object: a.txt and x/a.txt share an object the store holds, and n1.txt and
  // n2.txt share a new one that must be counted once.
  const Files duplicated = {{"a.txt", first.at("a.txt")},
                            {"x/a.txt", first.at("a.txt")},
                            {"n1.txt", "new, twice"},
                            {"n2.txt", "new, twice"}};
  // Both changed files need a new object, but only d.bin gets a patch: five bytes differ in 64
  // KiB, while c.txt is too short for a patch to pay.
  Files patched = first;
  patched["d.bin"] = big_changed;
  patched["c.txt"] = "c changed, too small to patch";
  struct Case {
    const char* name;
    Files files;
    int64_t objects, patches;  // what the real run writes
  } cases[] = {
      {"all held", first, 0, 0},
      {"some held", some, 2, 0},
      {"duplicated contents", duplicated, 1, 0},
      {"with patches", patched, 2, 1},
  };
  int n = 0;
  // Every call writes into a new folder, src-1, src-2 and so on, so files of an earlier case
  // cannot slip into a later release.
  const auto folder_of = [&](const Files& files) {
    const std::string folder = "src-" + std::to_string(++n);
    for (const auto& [rel, data] : files) Write(folder + "/" + rel, data);
    return folder;
  };
  const auto options = [&](const std::string& store, const std::string& folder) {
    PublishOptions opt;
    opt.store = Path(store);
    opt.components = {ComponentSource{"player-windows-amd64", Path(folder), "", {}}};
    opt.targets_keys = {Key(4)};
    opt.snapshot_keys = {Key(3)};
    opt.timestamp_keys = {Key(2)};
    opt.expires = opt.timestamp_expires = 4'000'000'000;
    return opt;
  };
  const std::string first_folder = folder_of(first);
  const std::string between_folder = folder_of({{"z.txt", "another release between"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new store. Objects left by the case before would otherwise count as
    // present and change the expected numbers.
    ASSERT_TRUE(platform::RemoveAll(Path("store")).has_value());
    Init();
    ASSERT_TRUE(Publish(options("store", first_folder)).has_value());
    // After this the newest release, v2, has z.txt alone, while the objects of v1 are still in the
    // store. A count that compared with the newest release instead of looking in the store would
    // report those objects as written. The patch of d.bin in the last case therefore comes from
    // v1.
    ASSERT_TRUE(Publish(options("store", between_folder)).has_value());
    const std::string folder = folder_of(c.files);
    // This listing serves twice: the dry and the staged run must leave the store equal to it, and
    // the files the real run adds are found by comparing with it.
    const auto before = Listing("store");

    PublishOptions dry_opt = options("store", folder);
    dry_opt.target.dry_run = true;
    const Published dry = Publish(dry_opt).value();
    EXPECT_EQ(Listing("store"), before);

    PublishOptions staged_opt = options("store", folder);
    staged_opt.target.stage = Path("stage");
    const Published staged = Publish(staged_opt).value();
    EXPECT_EQ(Listing("store"), before);
    int64_t waiting_objects = 0, waiting_patches = 0;
    for (const auto& [rel, digest] : Listing("stage/pending")) {
      // Anything waiting outside objects/ counts as a patch, so an unexpected file in the pending
      // area would make the patch count wrong and fail the test.
      ++(rel.starts_with("objects/") ? waiting_objects : waiting_patches);
    }
    // The next case stages into the same path, so the stage is removed once its files are counted.
    ASSERT_TRUE(DiscardStage(Path("stage")).has_value());

    const Published real = Publish(options("store", folder)).value();
    int64_t new_objects = 0, new_patches = 0;
    for (const auto& [rel, digest] : Listing("store")) {
      if (before.contains(rel)) continue;
      if (rel.starts_with("objects/")) ++new_objects;
      // The patch index also lies under patches/, but it is no patch and the reports do not count
      // it as one, so it is left out here.
      if (rel.starts_with("patches/") && !rel.starts_with("patches/index/")) ++new_patches;
    }
    EXPECT_EQ(new_objects, c.objects);
    EXPECT_EQ(new_patches, c.patches);
    // The three reports are held to the files that really appeared in the store, and their
    // remaining figures to the real run's. Equal index text means that the dry and staged runs
    // list the same patches, not just as many.
    for (const Published* p : {&dry, &staged, &real}) {
      EXPECT_EQ(p->objects.written, new_objects);
      EXPECT_EQ(p->objects.present, real.objects.present);
      EXPECT_EQ(p->patches.made, new_patches);
      EXPECT_EQ(p->patches.present, real.patches.present);
      EXPECT_EQ(p->patches.not_worth, real.patches.not_worth);
      EXPECT_EQ(p->patches.index_text, real.patches.index_text);
      EXPECT_EQ(p->engine.components, real.engine.components);
    }
    // The stage keeps just the files the store lacks: with duplicated contents one object waits,
    // although two files use it.
    EXPECT_EQ(waiting_objects, new_objects);
    EXPECT_EQ(waiting_patches, new_patches);
  }
}

// Each file stands for one source of the Exec bit: run.sh has it on disk, game.exe is the
// component's entry, tool.exe is named in the executable list, and data.pak has none of these.
TEST_F(PublishTest, ExecComesFromDiskTheEntryOrTheFlag) {
  Write("src/run.sh", "#!/bin/sh\n");
  fs::permissions(Path("src/run.sh"), fs::perms::owner_exec, fs::perm_options::add);
  Write("src/game.exe", "MZ");
  Write("src/tool.exe", "MZ");
  Write("src/data.pak", "data");
  const ScannedComponent c =
      ScanComponent({"player-windows-amd64", Path("src"), "game.exe", {"tool.exe"}}).value();
  std::vector<std::pair<std::string, bool>> got;
  for (const SourceFile& f : c.files) got.emplace_back(f.path, f.exec);
  // The comparison is by position, so it also requires the scan to return its files sorted by
  // path.
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, bool>>{
                {"data.pak", false}, {"game.exe", true}, {"run.sh", true}, {"tool.exe", true}}));

  // A name in the executable list that matches no file is an error, so a misspelt name cannot
  // quietly publish a program without its Exec bit.
  const auto missing = ScanComponent({"player-windows-amd64", Path("src"), "", {"nope"}});
  EXPECT_EQ(test::ErrorText(missing),
            "component player-windows-amd64: executable \"nope\" is not a file of " + Path("src"));
}

// Durations count from the now passed in, 1000 here, while a text starting with @ is the instant
// itself and ignores now. So 1.5d gives 1000 + 129600 = 130600, and @-5 stays -5. A negative
// duration is accepted and lies before now: -1h gives -2600.
TEST_F(PublishTest, ExpiryIsADurationOrAnInstant) {
  struct Case {
    const char* text;
    int64_t want;
    const char* error;
  } cases[] = {
      {"@1800000000", 1'800'000'000, ""},
      {"@-5", -5, ""},
      {"720h", 1000 + 720 * 3600, ""},
      {"30d", 1000 + 30 * 86400, ""},
      {"7d12h", 1000 + 7 * 86400 + 12 * 3600, ""},
      {"1.5d", 1000 + 36 * 3600, ""},
      {"1m30s", 1090, ""},
      {"-1h", 1000 - 3600, ""},
      {"@", 0, "expiry \"@\": want a duration such as 30d or 720h, or @ and seconds since 1970"},
      {"@12x", 0,
       "expiry \"@12x\": want a duration such as 30d or 720h, or @ and seconds since 1970"},
      {"10", 0, "expiry \"10\": time: missing unit in duration \"10\""},
      {"2w", 0, "expiry \"2w\": time: unknown unit \"w\" in duration \"2w\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseExpiry(c.text, 1000);
    // An empty error text marks a row that must parse. In the other rows want is a filler and is
    // not compared.
    if (*c.error == '\0') {
      EXPECT_EQ(got.value(), c.want);
    } else {
      EXPECT_EQ(test::ErrorText(got), c.error);
    }
  }
}

TEST_F(PublishTest, LoadStoreChecksTheRootChain) {
  Init();
  // root/2.kvtm signed by the timestamp key only.
  Root next = LoadStore(Path("store")).value().root;
  // The new root is the valid v1 with its number raised to fit the file name, so its signature is
  // the one thing wrong with it. Key(2) is known to the root, but for the timestamp role, and so
  // counts as 0 root signatures.
  next.version = 2;
  const Signed bad =
      SignEnvelope(Role::kRoot, next.Bytes().value(), std::vector<SigningKey>{Key(2)}).value();
  // The file is written straight into the store folder, past the publisher, since the test needs a
  // root that the chain check must refuse.
  Write("store/root/2.kvtm", bad.Bytes().value());
  EXPECT_EQ(test::ErrorText(LoadStore(Path("store"))),
            "root/2.kvtm: BadSignature: root metadata has 0 valid root signatures, threshold 1");
  EXPECT_EQ(test::ErrorText(LoadStore(Path("nothing"))),
            Path("nothing") + " is not a store: it has no root/1.kvtm (kvtstore init makes one)");
}

}  // namespace
}  // namespace kvt::publish

namespace kvt::publish {
namespace {

// Adds control over patches and version numbers to the fixture above. The reopened unnamed
// namespace is the same one within this source file, so Key and RandomText are still in reach.
class PatchPublishTest : public PublishTest {
 protected:
  // Publishes folder with patches from the versions given (absent: the
  // default).
  Result<Published> PublishPatched(std::string_view folder, std::optional<std::vector<uint32_t>> from,
                                   std::optional<uint32_t> version = std::nullopt) {
    PublishOptions opt;
    opt.store = Path("store");
    opt.components = {ComponentSource{"player-windows-amd64", Path(folder), "", {}}};
    opt.targets_keys = {Key(4)};
    opt.snapshot_keys = {Key(3)};
    opt.timestamp_keys = {Key(2)};
    opt.expires = opt.timestamp_expires = 4'000'000'000;
    // Absent and empty differ: nullopt leaves the choice of earlier releases to Publish, while an
    // empty list asks for no patches, and then no index is written either.
    opt.patch_from = std::move(from);
    opt.patch_options.level = 3;
    opt.version = version;
    // One test publishes the folder r2 a second time as a new release, which has no changed file.
    opt.allow_unchanged = true;
    return Publish(opt);
  }
  // Reads the index from the store rather than from the publish report, so the tests see what a
  // client would be given.
  PatchIndex Index(uint32_t version) {
    return test::Must(ParsePatchIndex(test::Must(platform::ReadFile(Path("store/" + PatchIndexPath(version))))));
  }
};

TEST_F(PatchPublishTest, PatchesComeFromTheNewestEarlierReleasesAndOnlyWhenWorthIt) {
  Init();
  const std::string archive = RandomText(200'000);
  // v1, v2, v3: the archive changes a little each time; the random file
  // changes whole, so no patch of it pays.
  std::string a = archive;
  for (int v = 1; v <= 3; ++v) {
    // The changes pile up, because a is carried from one release to the next: v1 flips a bit at
    // byte 1000, v2 also at 2000, v3 also at 3000. With byte 4000 changed below, v4 differs from
    // v3 in one byte and from v2 in two.
    a[static_cast<size_t>(v) * 1000] ^= 1;
    Write(Sprintf("r%d/archive.pak", v), a);
    Write(Sprintf("r%d/noise.bin", v), RandomText(50'000));
    Write(Sprintf("r%d/same.txt", v), "unchanged");
    ASSERT_TRUE(PublishPatched(Sprintf("r%d", v), std::nullopt).has_value());
  }
  a[4000] ^= 1;
  Write("r4/archive.pak", a);
  Write("r4/noise.bin", RandomText(50'000));
  Write("r4/same.txt", "unchanged");
  const Published p = test::Must(PublishPatched("r4", std::nullopt));
  // Three earlier releases exist, but the default takes the two newest, newest first, so nothing
  // is patched from v1.
  EXPECT_EQ(p.patches.from, (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(p.patches.made, 2);       // the archive from v3 and from v2
  EXPECT_EQ(p.patches.not_worth, 2);  // the noise, from each
  const PatchIndex index = Index(4);
  EXPECT_EQ(index.engine_version, 4u);
  ASSERT_EQ(index.patches.size(), 2u);
  const EngineFile& now = FileOf(p, "archive.pak");
  for (const auto& [pair, file] : index.patches) {
    // A patch is keyed by the hashes of the two files' contents, from and to, so this compares
    // with hash and not with object_hash, which names the stored object.
    EXPECT_EQ(pair.second, now.hash);
    // The archive is random and so stored at its full 200,000 bytes, which puts the limit for a
    // patch that changes one or two bytes at 20,000.
    EXPECT_LT(file.size, now.object_size / 10);
    EXPECT_TRUE(fs::exists(Path("store/" + PatchPath(pair.first, pair.second))));
  }
}

TEST_F(PatchPublishTest, NamedVersionsAreCheckedBeforeTheStoreChanges) {
  Init();
  Write("r1/a.bin", RandomText(100'000));
  ASSERT_TRUE(PublishPatched("r1", std::nullopt).has_value());
  Write("r2/a.bin", RandomText(100'000));
  const auto listing = Listing("store");
  // Published as v5: versions 2 to 4 were never published.
  for (const auto& [from, error] :
       {std::pair{std::vector<uint32_t>{1, 5}, "-patch-from 5: not an earlier release than engine targets v5"},
        {std::vector<uint32_t>{1, 3}, "-patch-from 3: the store has no engine targets v3"}}) {
    // Each list begins with the valid version 1, so the error has to name the second entry.
    // Version 5 is the release being published, and 3 is earlier but was never in this store.
    const auto r = PublishPatched("r2", from, 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), error);
  }
  EXPECT_EQ(Listing("store"), listing);
  // None: no patch and no index.
  ASSERT_TRUE(PublishPatched("r2", std::vector<uint32_t>{}).has_value());
  // This also covers r1: as the first release it had nothing to be patched from, and it left no
  // patches folder.
  EXPECT_FALSE(fs::exists(Path("store/patches")));
}

TEST_F(PatchPublishTest, APatchAlreadyInTheStoreIsListedNotMadeAgain) {
  Init();
  std::string a = RandomText(100'000);
  Write("r1/a.bin", a);
  ASSERT_TRUE(PublishPatched("r1", std::nullopt).has_value());
  a[50] ^= 1;
  Write("r2/a.bin", a);
  const Published first = test::Must(PublishPatched("r2", std::nullopt));
  ASSERT_EQ(first.patches.made, 1);
  const PatchIndex index = Index(2);
  ASSERT_EQ(index.patches.size(), 1u);
  const std::string patch_path = Path("store/" + PatchPath(index.patches.begin()->first.first,
                                                           index.patches.begin()->first.second));
  // The patch's file time is kept so that the second publish can be shown to leave the file alone,
  // even if it would have written the same bytes.
  const auto written = fs::last_write_time(patch_path);

  // The same files again as v3, patched from v1: the same pair of files as
  // before.
  const Published again = test::Must(PublishPatched("r2", std::vector<uint32_t>{1}));
  EXPECT_EQ(again.patches.made, 0);
  EXPECT_EQ(again.patches.present, 1);
  // The keys are content hashes, so the new release number does not matter. The whole entry must
  // match, size and SHA-256 included, as a patch already present is listed again only while it
  // agrees with a recorded one.
  EXPECT_EQ(Index(3).patches, index.patches);
  EXPECT_EQ(fs::last_write_time(patch_path), written);
}

}  // namespace
}  // namespace kvt::publish
