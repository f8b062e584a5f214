/*
 * Runs DirSource's Fetch and Download against real files, links and FIFOs in a temporary folder,
 * and checks that OpenStore picks the right kind of source for a store text. The DirSource tests
 * are tables whose rows share one folder: the store sits in "store", and downloads go to dest.part
 * beside it. Since Download resumes from whatever length dest.part already has, the loops delete
 * it before each download and put back only what the row asks for. Expected errors are compared as
 * whole texts, so a change of wording in DirSource or in the platform layer shows up here.
 */
#include "store/dir_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <system_error>

#include "store/http_source.h"
#include "store/open_store.h"
#include "testing/fifo.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

class DirSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_.Dir() / "store"); }

  std::string Path(const std::string& rel) const { return dir_.Path(rel); }
  // Callers name folders that nothing has created yet, such as store/objects/ab, and rely on
  // WriteAll to make them.
  void Put(const std::string& rel, const std::string& data) const {
    test::WriteAll(dir_.Dir() / rel, data);
  }
  // An absent file gives nullopt, which the tests use to show that a failed Download created no
  // destination.
  std::optional<std::string> Get(const std::string& rel) const {
    return test::TryReadAll(dir_.Dir() / rel);
  }

  test::TempDir dir_{"dirsource"};
};

TEST_F(DirSourceTest, FetchReadsWholeFilesUnderTheLimit) {
  Put("store/meta/a.kvtm", "12345");
  // A folder with a file's name gets past the open and fails in the read, which is why its
  // expected error starts with "read" and does not say "is not a regular file".
  std::filesystem::create_directories(dir_.Dir() / "store/meta/dir.kvtm");
  DirSource src(Path("store"));
  struct Case {
    const char* rel;
    // The limit is inclusive: the file's 5 bytes pass with 5, as 5 > 5 is false, and fail with 4.
    int64_t max_bytes;
    // Absence is a success with found false, so the rows for missing files have an empty error
    // too. Rows that fail do not check this field.
    bool found;
    std::string data;
    std::string error;  // empty: success
  } cases[] = {
      {"meta/a.kvtm", 100, true, "12345", ""},
      {"meta/a.kvtm", 5, true, "12345", ""},
      {"meta/a.kvtm", 4, false, "", "meta/a.kvtm exceeds 4 bytes"},
      {"meta/missing.kvtm", 100, false, "", ""},
      {"nofolder/missing.kvtm", 100, false, "", ""},
      {"meta/dir.kvtm", 100, false, "", "read " + Path("store/meta/dir.kvtm") + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + " max " + std::to_string(c.max_bytes));
    auto got = src.Fetch(Context(), c.rel, c.max_bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->found, c.found);
      EXPECT_EQ(got->data, c.data);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(DirSourceTest, DownloadCompletesThePartialFile) {
  const std::string obj = "0123456789";
  Put("store/objects/ab/cd", obj);
  DirSource src(Path("store"));
  struct Case {
    const char* name;
    const char* rel;
    // What dest.part holds before the call; nullopt leaves it absent. Only its length counts:
    // "abcdefghij" is as long as size, so it is kept though it differs from the source, while the
    // 13 bytes of "0123456789XYZ" exceed 10 and are dropped.
    std::optional<std::string> have;
    // Bounds the copy from above only: with 14 the 10-byte source ends early and the call still
    // succeeds, with 4 the copy stops after "0123".
    int64_t size;
    std::optional<std::string> want;
    // Bytes copied by this call, not the length reached: a destination resumed at 4 of 10 reports
    // 6.
    int64_t progress;
    std::string error;  // empty: success
  } cases[] = {
      {"fresh", "objects/ab/cd", std::nullopt, 10, obj, 10, ""},
      {"resumed", "objects/ab/cd", "0123", 10, obj, 6, ""},
      {"complete", "objects/ab/cd", "abcdefghij", 10, "abcdefghij", 0, ""},
      {"longer starts over", "objects/ab/cd", "0123456789XYZ", 10, obj, 10, ""},
      {"source shorter than size", "objects/ab/cd", std::nullopt, 14, obj, 10, ""},
      {"source longer than size", "objects/ab/cd", std::nullopt, 4, "0123", 4, ""},
      {"missing source", "objects/ab/ef", std::nullopt, 10, std::nullopt, 0,
       "open " + Path("store/objects/ab/ef") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("dest.part"));
    if (c.have) Put("dest.part", *c.have);
    std::vector<int64_t> calls;
    const Status st = src.Download(Context(), c.rel, c.size, Path("dest.part"),
                                   [&](int64_t n) { calls.push_back(n); });
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
    }
    // Checked after a failure too: the source is opened before the destination, so a missing
    // source must leave no dest.part.
    EXPECT_EQ(Get("dest.part"), c.want);
    // Only the total is fixed; how many pieces the copy is split into is left open.
    int64_t sum = 0;
    for (int64_t n : calls) sum += n;
    EXPECT_EQ(sum, c.progress);
    EXPECT_THAT(calls, ::testing::Each(::testing::Gt(0)));
  }
}

// Whoever writes to a store folder can put anything at a store path. A
// FIFO would block the open until a writer came, a device would give bytes
// without end: both fail at once, in this thread (a hang hangs the test),
// while links to regular files anywhere are read through.
TEST_F(DirSourceTest, FetchAndDownloadReadOnlyRegularFiles) {
  namespace fs = std::filesystem;
  // Targets for the link rows: one inside the store under a name that no row fetches, one outside
  // the store's root.
  Put("store/timestamp.kvtm.real", "12345");
  Put("elsewhere/object", "0123456789");
  struct Case {
    const char* name;
    const char* rel;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here
    std::string data;                           // what Fetch and Download give
    std::string error;                          // after the path; empty: success
  } cases[] = {
      {"FIFO", "timestamp.kvtm", test::MakeFifo, "", " is not a regular file"},
      {"FIFO object", "objects/ab/cd", test::MakeFifo, "", " is not a regular file"},
      {"link to a device without end", "timestamp.kvtm",
       [](const fs::path& p) {
         // The error_code overloads turn a refusal by the system, such as a missing right to make
         // links, into false, and the row is then skipped instead of failing the test.
         std::error_code ec;
         if (!fs::exists("/dev/zero", ec)) return false;
         fs::create_symlink("/dev/zero", p, ec);
         return !ec;
       },
       "", " is not a regular file"},
      {"link inside the folder", "timestamp.kvtm",
       [](const fs::path& p) {
         std::error_code ec;
         // A relative link target is resolved from the link's own folder, here the store, so the
         // bare name is enough.
         fs::create_symlink("timestamp.kvtm.real", p, ec);
         return !ec;
       },
       "12345", ""},
      {"link out of the folder", "objects/ab/cd",
       [&](const fs::path& p) {
         std::error_code ec;
         fs::create_symlink(dir_.Dir() / "elsewhere" / "object", p, ec);
         return !ec;
       },
       "0123456789", ""},
  };
  DirSource src(Path("store"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir_.Dir() / "store" / c.rel;
    // Rows reuse the same store paths, and a FIFO or link cannot be made where something already
    // stands. For a link, remove takes away the link itself and not its target.
    fs::remove(at);
    fs::create_directories(at.parent_path());
    if (!c.make(at)) {
      std::cout << "cannot be made here: " << c.name << "\n";
      continue;
    }
    // A limit far above what is there: a device's bytes must not be read
    // up to it.
    const auto got = src.Fetch(Context(), c.rel, 1 << 30);
    std::filesystem::remove(Path("dest.part"));
    // The size is far above the source's, so a successful row stops at the source's end with a
    // short copy and no error. The null progress also shows that a caller may leave the callback
    // out.
    const Status st = src.Download(Context(), c.rel, 1 << 30, Path("dest.part"), nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_TRUE(got->found);
      EXPECT_EQ(got->data, c.data);
      EXPECT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(Get("dest.part"), c.data);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), at.string() + c.error);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), at.string() + c.error);
      EXPECT_EQ(Get("dest.part"), std::nullopt);
    }
    fs::remove(at);
  }
}

// A store text with an HTTP(S) scheme is a URL even when the working folder
// holds a folder of that relative name; anything else names a folder first.
TEST(OpenStoreTest, URLSchemeWinsOverAFolderOfThatName) {
  const test::TempDir dir("open-store");
  std::error_code ec;
  // With repeated slashes counted as one, this folder and the "HTTP:" one below are what the two
  // URL texts would name as relative paths. Without them the test would pass even if OpenStore
  // looked for a folder first.
  std::filesystem::create_directories(dir.Dir() / "https:" / "host" / "s", ec);
  if (ec) GTEST_SKIP() << "this file system has no folder named \"https:\"";
  std::filesystem::create_directories(dir.Dir() / "HTTP:" / "host" / "s");
  std::filesystem::create_directories(dir.Dir() / "store");
  // The working folder belongs to the whole process, so it is put back after the loop, before dir
  // goes out of scope.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Dir());
  struct Case {
    const char* store;
    bool url;
  } cases[] = {{"https://host/s/", true}, {"HTTP://host/s/", true}, {"store", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    const auto opened = OpenStore(c.store, {});
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    // Both casts are checked, so a source of some third kind cannot pass.
    EXPECT_EQ(std::dynamic_pointer_cast<HTTPSource>(*opened) != nullptr, c.url);
    EXPECT_EQ(std::dynamic_pointer_cast<DirSource>(*opened) != nullptr, !c.url);
  }
  std::filesystem::current_path(before);
}

}  // namespace
}  // namespace kvt
