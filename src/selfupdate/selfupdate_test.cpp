/*
 * Runs the self-update from staging to swap on real files in a temporary folder: StageSelfUpdate
 * fetches from a local store and writes the record, and ApplyStagedSelfUpdate checks the staged
 * file against that record and moves it to the executable's name. The staging and applying tests
 * are tables of cases that share one folder, so Reset has to come before a case writes its files.
 * Failures that a plain folder cannot produce, such as a held file or a delete that is refused,
 * come from FaultyFileSystem, whose log also shows the order of changes. Record decoding and
 * SetAsideFrom are checked on text alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "crypto/sha256.h"
#include "install/installer.h"
#include "release/content_address.h"
#include "selfupdate/apply.h"
#include "selfupdate/layout.h"
#include "selfupdate/record.h"
#include "selfupdate/stage.h"
#include "store/dir_source.h"
#include "testing/faulty_file_system.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

// Compared with the whole error text, so a change of wording in ApplyStagedSelfUpdate has to be
// made here too.
const char kNoRecord[] = "staged bootstrapper without a record; discarded";
const char kMismatch[] = "staged bootstrapper does not match its signed hash; discarded";

using test::ReadAll;

// ASSERT_TRUE needs a function returning void, and on failure it leaves just this helper: the test
// is marked failed but carries on with the file unwritten.
void WriteAll(const fs::path& p, const std::string& data) { ASSERT_TRUE(test::WriteAll(p, data)); }

// A signed file stored as it is (codec 0), so the object is the content.
EngineFile Signed(const std::string& path, const std::string& content) {
  EngineFile f;
  f.path = path;
  f.size = content.size();
  f.hash = Sha256Sum(content);
  f.object_size = f.size;
  f.object_hash = f.hash;
  return f;
}

// The install folder and the store are siblings under one base, so clearing the base resets both.
// The executable sits directly in the install folder, while the record lies deeper, in
// launcher/state.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // An empty install folder (which holds the executable) and store.
  void Reset() {
    fs::remove_all(base_);
    fs::create_directories(root() / "launcher/state");
    fs::create_directories(store());
  }
  fs::path root() const { return base_ / "install"; }
  fs::path store() const { return base_ / "store"; }
  fs::path exe() const { return root() / "bootstrap.exe"; }
  fs::path record() const { return root() / "launcher/state/selfupdate.json"; }
  // The object's name comes from the hash of object_of and its content from bytes. Passing
  // different values puts damaged content at the address where the fetcher looks for the good one.
  void PutObject(const std::string& object_of, const std::string& bytes) {
    WriteAll(store() / ObjectPath(Sha256Sum(object_of)), bytes);
  }

  Installer Inst() const {
    InstallerSettings settings;
    settings.source = std::make_shared<DirSource>(store().string());
    return Installer(InstallLayout(root().string()), std::move(settings));
  }

  test::TempDir temp_{"selfupdate"};
  // Has to stay below temp_: members are initialized in order of declaration, and this one calls
  // temp_.Dir().
  fs::path base_ = temp_.Dir();
};

TEST_F(SelfUpdateTest, RecordIsCompactJsonInFieldOrder) {
  const EngineFile f = Signed("bootstrap.exe", "new bootstrapper");
  ASSERT_TRUE(RecordSelfUpdate(platform::LocalFileSystem(), InstallLayout(root().string()), f, 7));
  // The size is 16 because "new bootstrapper" has 16 characters. Comparing the whole text also
  // pins the order of the members and the absence of a final newline.
  EXPECT_EQ(ReadAll(record()),
            "{\"hash\":\"" + Hex(f.hash) + "\",\"size\":16,\"version\":7}");
}

// The number cases sit at the edges of the field types: 18446744073709551615 is the largest
// uint64_t and must come through exactly, while 4294967296 is one more than a uint32_t version can
// hold and must be refused rather than wrapped to 0.
TEST_F(SelfUpdateTest, ParsesRecordsByTheReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string hash;
    uint64_t size;
  } cases[] = {
      {"exact keys", R"({"hash":"ab","size":18446744073709551615,"version":3})", true, "ab",
       18446744073709551615u},
      {"keys in other case", R"({"HASH":"ab","Size":2})", true, "ab", 2},
      {"other members ignored", R"({"hash":"ab","size":2,"note":[1]})", true, "ab", 2},
      {"not json", "{\"hash\":", false, "", 0},
      {"not an object", "[1]", false, "", 0},
      {"negative size", R"({"hash":"ab","size":-1})", false, "", 0},
      {"fractional size", R"({"hash":"ab","size":1.5})", false, "", 0},
      {"hash not text", R"({"hash":12,"size":1})", false, "", 0},
      {"version out of range", R"({"hash":"ab","size":1,"version":4294967296})", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rec = ParseSelfUpdateRecord(c.text);
    ASSERT_EQ(rec.has_value(), c.ok);
    // A refused record has no value, so rec must not be dereferenced below.
    if (!c.ok) continue;
    EXPECT_EQ(rec->hash, c.hash);
    EXPECT_EQ(rec->size, c.size);
  }
}

// A false result is not an error: it covers a release with nothing to offer as well as a running
// file that already is the signed one. Versions play no part, so a local build one byte longer
// than the signed file is replaced like an older one.
TEST_F(SelfUpdateTest, StagesOnlyASignedBootstrapperThatDiffersFromTheRunningOne) {
  const std::string signed_bytes = "the signed bootstrapper";
  const EngineFile f = Signed("bin/bootstrap.exe", signed_bytes);
  // With kNoEntry the component still lists the signed file but its entry path is empty, so the
  // file must not be picked just because it is there.
  enum Component { kNone, kNoEntry, kWithEntry };
  struct Case {
    const char* name;
    Component component;
    std::string running;
    std::optional<std::string> staged_before;  // a ".new" file left from before
    std::optional<std::string> object;         // the store's object for f
    bool staged;                               // the result
    std::optional<std::string> staged_after;   // the ".new" file afterwards
    bool security_error = false;
    bool other_error = false;
  } cases[] = {
      {"no bootstrapper in the release", kNone, "old", std::nullopt, signed_bytes, false, std::nullopt},
      {"bootstrapper without an entry", kNoEntry, "old", std::nullopt, signed_bytes, false, std::nullopt},
      {"running one is the signed one; leftover removed", kWithEntry, signed_bytes, "leftover", signed_bytes,
       false, std::nullopt},
      {"older running one", kWithEntry, "old", std::nullopt, signed_bytes, true, signed_bytes},
      {"running one is a longer local build", kWithEntry, signed_bytes + "x", std::nullopt, signed_bytes, true,
       signed_bytes},
      // Nothing in the store: staging must not fetch again.
      {"already staged", kWithEntry, "old", signed_bytes, std::nullopt, true, signed_bytes},
      {"other staged file replaced", kWithEntry, "old", "junk", signed_bytes, true, signed_bytes},
      {"object missing in the store", kWithEntry, "old", std::nullopt, std::nullopt, false, std::nullopt, false,
       true},
      {"object damaged in the store", kWithEntry, "old", std::nullopt, "the signed bootstrappe!", false,
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    WriteAll(exe(), c.running);
    if (c.staged_before) WriteAll(StagedPath(exe().string()), *c.staged_before);
    if (c.object) PutObject(signed_bytes, *c.object);
    Engine engine;
    engine.version = 9;
    // The bootstrapper's component comes second, and its entry comes second among its files, so
    // taking the first of either would stage the wrong file.
    engine.components.push_back({"player-windows-amd64", "player.exe", {Signed("player.exe", "p")}});
    if (c.component != kNone) {
      engine.components.push_back({std::string(kBootstrapComponent),
                                   c.component == kWithEntry ? f.path : "", {Signed("readme.txt", "r"), f}});
    }

    // The temporary Installer lives until the end of this full expression, so its fetcher stays
    // valid for the whole call.
    const auto staged = StageSelfUpdate(Inst().fetcher(), Context(), exe().string(), engine);
    if (c.security_error || c.other_error) {
      ASSERT_FALSE(staged.has_value());
      // The damaged object has the same 23 bytes in length as the signed one, with "!" for the
      // last letter, so its size cannot give it away. The mismatch must surface as a security
      // error, whereas an object missing from the store must not.
      EXPECT_EQ(AsSecurity(staged.error()).has_value(), c.security_error) << staged.error().text();
      // The error has to name the file by its path in the signed metadata, not by the ".new" path
      // it was being written to.
      EXPECT_NE(staged.error().text().find("bin/bootstrap.exe: "), std::string::npos) << staged.error().text();
    } else {
      ASSERT_TRUE(staged.has_value()) << staged.error().text();
      EXPECT_EQ(*staged, c.staged);
    }
    // Staging works beside the running program and must leave it as it was, whatever the result.
    EXPECT_EQ(ReadAll(exe()), c.running);
    EXPECT_EQ(fs::exists(StagedPath(exe().string())), c.staged_after.has_value());
    if (c.staged_after) {
      EXPECT_EQ(ReadAll(StagedPath(exe().string())), *c.staged_after);
      // The restart runs this file as a program. StageSelfUpdate marks it after a download and
      // also when a matching file was already there, so the bit is expected in both cases.
      EXPECT_NE(fs::status(StagedPath(exe().string())).permissions() & fs::perms::owner_exec, fs::perms::none);
    }
    // The record exists exactly when something is staged, and names the
    // staged file and the release that carried it.
    if (c.staged) {
      EXPECT_EQ(ReadAll(record()), "{\"hash\":\"" + Hex(f.hash) + "\",\"size\":23,\"version\":9}");
    } else {
      EXPECT_FALSE(fs::exists(record()));
    }
  }
}

// The table covers the ways out of ApplyStagedSelfUpdate that need no injected fault. "{}" decodes
// without error, since absent members stay empty, and then fails the comparison because an empty
// hash is shorter than 64 digits; that is why it gives the mismatch error and not the
// missing-record one.
TEST_F(SelfUpdateTest, AppliesOnlyAStagedFileThatMatchesItsRecord) {
  const std::string next = "the next bootstrapper";
  const std::string hash = Hex(Sha256Sum(next));
  auto upper = [](std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  // Hash and size are given separately from the staged bytes, so a record can disagree with its
  // file in either.
  auto rec = [](const std::string& h, size_t size) {
    return "{\"hash\":\"" + h + "\",\"size\":" + std::to_string(size) + ",\"version\":2}";
  };
  struct Case {
    const char* name;
    std::optional<std::string> staged;
    std::optional<std::string> record;
    bool running_exists;
    bool applied;
    std::string error;  // exact
  } cases[] = {
      {"nothing staged", std::nullopt, rec(hash, next.size()), true, false, ""},
      {"staged", next, rec(hash, next.size()), true, true, ""},
      {"upper-case hash in the record", next, rec(upper(hash), next.size()), true, true, ""},
      {"no record", next, std::nullopt, true, false, kNoRecord},
      {"record not json", next, "{\"hash\":", true, false, kNoRecord},
      {"record of the wrong types", next, R"({"hash":"x","size":"21"})", true, false, kNoRecord},
      {"other hash", next, rec(Hex(Sha256Sum("other")), next.size()), true, false, kMismatch},
      {"truncated staged file", next.substr(0, 10), rec(hash, next.size()), true, false, kMismatch},
      {"empty record", next, "{}", true, false, kMismatch},
      // A swap that moved the running file aside and was stopped before the
      // staged one took its name: the set-aside program goes back, and the
      // staged one is applied after all.
      {"swap stopped half-way", next, rec(hash, next.size()), false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::string running = "the running bootstrapper";
    if (c.running_exists) WriteAll(exe(), running);
    // Written in each case but with two roles: beside an existing executable it is a leftover to
    // delete, and without one it is the program that has to take its name back.
    WriteAll(OldPath(exe().string()), "left from an earlier swap");
    if (c.staged) WriteAll(StagedPath(exe().string()), *c.staged);
    if (c.record) WriteAll(record(), *c.record);

    const auto applied = ApplyStagedSelfUpdate(platform::LocalFileSystem(), InstallLayout(root().string()), exe().string());
    if (c.error.empty()) {
      ASSERT_TRUE(applied.has_value()) << applied.error().text();
      EXPECT_EQ(*applied, c.applied);
    } else {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().text(), c.error);
    }
    // Holds for success and failure alike: a swap renames the staged file away, and both
    // discarding branches delete it.
    EXPECT_FALSE(fs::exists(StagedPath(exe().string())));
    if (c.applied) {
      EXPECT_EQ(ReadAll(exe()), next);
      // In the half-way case the old file first returns to the executable's name and is then set
      // aside again by the swap, so its content ends up under ".old" once more.
      EXPECT_EQ(ReadAll(OldPath(exe().string())), c.running_exists ? running : "left from an earlier swap");
      EXPECT_FALSE(fs::exists(record()));
    } else {
      EXPECT_EQ(fs::exists(exe()), c.running_exists);
      if (c.running_exists) {
        EXPECT_EQ(ReadAll(exe()), running);
      }
      // An earlier swap's leftover is removed on every start.
      EXPECT_FALSE(fs::exists(OldPath(exe().string())));
    }
    // The record is checked for this error alone: when it cannot be decoded, just the staged file
    // is deleted, and when nothing is staged the function returns before reading it.
    if (c.error == kMismatch) {
      EXPECT_FALSE(fs::exists(record()));
    }
  }
}

// What lies beside exe, by file name, with contents.
std::map<std::string, std::string> Beside(const fs::path& exe) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(exe.parent_path())) {
    // Folders are skipped, so launcher and the record inside it never appear in the map; tests
    // check the record separately.
    if (e.is_regular_file()) out[e.path().filename().string()] = ReadAll(e.path());
  }
  return out;
}

using Swap = platform::ExecutableSwap;
// Both ways are passed explicitly, so each is tested on every system and not just on the one where
// it is the default.
constexpr Swap kSwaps[] = {Swap::kReplaceInPlace, Swap::kMoveAsideFirst};
const char* SwapName(Swap swap) {
  return swap == Swap::kReplaceInPlace ? "replaced in place" : "moved aside first";
}

TEST_F(SelfUpdateTest, AStagedFileThatCannotBeMovedStopsTheSwapBeforeAnythingMoves) {
  // As when a virus scanner holds the staged file open without delete
  // sharing: moving the running program aside first would leave its path
  // empty for as long as the scanner holds on.
  const std::string next = "the next bootstrapper";
  for (const Swap swap : kSwaps) {
    SCOPED_TRACE(SwapName(swap));
    Reset();
    WriteAll(exe(), "the running bootstrapper");
    WriteAll(StagedPath(exe().string()), next);
    WriteAll(record(), "{\"hash\":\"" + Hex(Sha256Sum(next)) + "\",\"size\":21,\"version\":2}");
    // A snapshot of names and contents, so that a stray extra file would show up as well as a
    // changed one.
    const auto before = Beside(exe());

    test::FaultyFileSystem held;
    // Refuses the hold for the staged path and lets others through. It runs after the record check
    // has passed and before the first rename of the swap.
    held.before_hold = [&](std::string_view path) -> Status {
      if (path == StagedPath(exe().string()))
        return Fail("open " + std::string(path) + ": held by a scanner");
      return {};
    };
    const auto applied =
        ApplyStagedSelfUpdate(held, InstallLayout(root().string()), exe().string(), swap);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().text(),
              "staged bootstrapper not swapped in; the next start tries again: open " +
                  StagedPath(exe().string()) + ": held by a scanner");
    EXPECT_EQ(Beside(exe()), before);
    // The log need not be empty, because deleting a possible ".old" is tried before the hold.
    // Renames and links are what would mean that the swap had begun.
    for (const std::string& change : held.Log()) {
      EXPECT_FALSE(change.starts_with("RenameReplace") || change.starts_with("HardLink")) << change;
    }
    EXPECT_TRUE(fs::exists(record()));

    // Once the scanner lets go, the next start swaps.
    const auto next_start = ApplyStagedSelfUpdate(
        platform::LocalFileSystem(), InstallLayout(root().string()), exe().string(), swap);
    ASSERT_TRUE(next_start.has_value()) << next_start.error().text();
    EXPECT_TRUE(*next_start);
    EXPECT_EQ(ReadAll(exe()), next);
  }
}

TEST_F(SelfUpdateTest, AnOldFileThatCannotBeDeletedIsRetiredAndSweptByALaterStart) {
  // An older bootstrapper still runs from ".old" (it waits for the one it
  // restarted): Windows deletes no running program and lets no rename
  // replace it, but lets it be renamed. The swap must neither wait for it
  // nor fail on it.
  const std::string next = "the next bootstrapper";
  const std::string old = OldPath(exe().string());
  const std::string retired_before = (root() / "bootstrap.exe.old-0123456789abcdef").string();
  // Called twice for each way of swapping, since the first run uses up the staged file, the record
  // and the leftovers.
  const auto prepare = [&] {
    Reset();
    WriteAll(exe(), "the running bootstrapper");
    WriteAll(old, "an older bootstrapper, still running");
    WriteAll(StagedPath(exe().string()), next);
    WriteAll(record(), "{\"hash\":\"" + Hex(Sha256Sum(next)) + "\",\"size\":21,\"version\":2}");
    // Left by an earlier swap, and files that only look alike.
    WriteAll(retired_before, "retired before");
    // This name is exactly the retired prefix with no tag. The sweep asks for a path longer than
    // the prefix, so the file has to survive.
    WriteAll(root() / "bootstrap.exe.old-", "not a retired name");
    WriteAll(root() / "bootstrap.exe.older", "not one either");
    WriteAll(root() / "other.exe.old-0123456789abcdef", "another program's");
  };
  const std::map<std::string, std::string> look_alikes = {
      {"bootstrap.exe.old-", "not a retired name"},
      {"bootstrap.exe.older", "not one either"},
      {"other.exe.old-0123456789abcdef", "another program's"},
  };
  for (const Swap swap : kSwaps) {
    SCOPED_TRACE(SwapName(swap));
    prepare();
    // A run without faults, made to learn where each change falls in the log; the second run
    // relies on those positions.
    test::FaultyFileSystem counting;
    ASSERT_TRUE(
        ApplyStagedSelfUpdate(counting, InstallLayout(root().string()), exe().string(), swap)
            .has_value());
    const std::vector<std::string> log = counting.Log();
    // The earlier swap's retired file goes first, then ".old".
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "RemoveFile " + retired_before);
    ASSERT_EQ(log[1], "RemoveFile " + old);

    // Deleting ".old" fails, as for a program that still runs.
    prepare();
    // The 1 is the log index just confirmed as the delete of ".old". An added or reordered change
    // before it would make a different step fail, which the assertions on the log above would
    // catch first.
    test::FaultyFileSystem running_from_old(1);
    const auto applied = ApplyStagedSelfUpdate(running_from_old, InstallLayout(root().string()),
                                               exe().string(), swap);
    ASSERT_TRUE(applied.has_value()) << applied.error().text();
    EXPECT_TRUE(*applied);
    std::map<std::string, std::string> after = Beside(exe());
    EXPECT_EQ(after["bootstrap.exe"], next);
    // Both ways end here: replacing in place links the running program to ".old", moving aside
    // renames it there. Either needs the name free, so the older program must have been retired
    // before.
    EXPECT_EQ(after["bootstrap.exe.old"], "the running bootstrapper");
    std::vector<std::string> retired;
    for (const auto& [name, content] : after) {
      // The tag is random, so the name is matched by shape: "bootstrap.exe.old-" has 18
      // characters, followed by 16 hex digits for 8 random bytes.
      if (name.starts_with("bootstrap.exe.old-") && name.size() == 18 + 16 &&
          name.find_first_not_of("0123456789abcdef", 18) == std::string::npos) {
        retired.push_back(content);
      }
    }
    // The file retired earlier has the same shape of name, so a single entry here also shows that
    // it was swept.
    EXPECT_EQ(retired, std::vector<std::string>{"an older bootstrapper, still running"});

    // A later start, once nothing runs from them, sweeps the retired file
    // and the set-aside one, and leaves the look-alikes.
    const auto later = ApplyStagedSelfUpdate(platform::LocalFileSystem(),
                                             InstallLayout(root().string()), exe().string(), swap);
    ASSERT_TRUE(later.has_value()) << later.error().text();
    // False since nothing is staged any more, yet the cleaning still happens, because it comes
    // before the check for a staged file.
    EXPECT_FALSE(*later);
    std::map<std::string, std::string> want = look_alikes;
    want["bootstrap.exe"] = next;
    EXPECT_EQ(Beside(exe()), want);
  }
}

// One ending is removed at most, so ".old.old" gives a path that still ends in ".old". A tag after
// ".old-" is no such ending, and a bare ".old" or ".new" has no base name left. Both kinds of
// slash count as separators on every system.
TEST(SelfUpdateLayoutTest, SetAsideFilesNameTheExecutableTheyCameFrom) {
  struct Case {
    std::string path;
    std::optional<std::string> from;
  } cases[] = {
      {"/games/kv/bootstrap.exe.old", "/games/kv/bootstrap.exe"},
      {"/games/kv/bootstrap.exe.new", "/games/kv/bootstrap.exe"},
      {"C:\\Games\\bootstrap.exe.old", "C:\\Games\\bootstrap.exe"},
      {"/games/kv/bootstrap", std::nullopt},
      {"/games/kv/bootstrap.exe.old.old", "/games/kv/bootstrap.exe.old"},
      {"/games/kv/bootstrap.exe.old-0123456789abcdef", std::nullopt},
      {"/games/kv/.old", std::nullopt},
      {"C:\\Games\\.new", std::nullopt},
      {".new", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SetAsideFrom(c.path), c.from);
  }
}

}  // namespace
}  // namespace kvt
