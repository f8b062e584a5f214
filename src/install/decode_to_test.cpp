/*
 * Runs decoding and patching against real files in a temporary folder, then looks at the returned
 * status, at what the destination holds and, for decoding, at how many entries remain beside it.
 * Helpers write the input object or patch to disk and build the signed record that the result is
 * compared with. The patch fixture extends the decoding one: before each test it makes a real
 * patch from a base and an edited copy, so a test can swap the header and keep the body.
 */
#include "install/decode_to.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "install/file_hash.h"
#include "patch/patch.h"
#include "patch/patch_format.h"
#include "platform/fs.h"
#include "testing/files.h"
#include "testing/raw_deflate.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

// Size and hash come from content itself, so a test gets a mismatch by storing an object that
// decodes to something else. The tests pair codec 1 with raw deflate data and codec 0 with plain
// bytes.
EngineFile Signed(const std::string& path, const std::string& content, uint8_t codec) {
  EngineFile f;
  f.path = path;
  f.size = content.size();
  f.hash = Sha256Sum(content);
  f.codec = codec;
  return f;
}

class DecodeToTest : public ::testing::Test {
 protected:
  // The path is the same on every call, so a test has one object file at a time and folder counts
  // can rely on that.
  std::string Object(const std::string& bytes) {
    const std::string p = (dir_ / "object.part").string();
    EXPECT_TRUE(test::WriteAll(p, bytes));
    return p;
  }
  // Must stay declared before dir_, whose initializer calls temp_.Dir(); members are initialized
  // in declaration order.
  test::TempDir temp_{"decode"};
  fs::path dir_ = temp_.Dir();
};

TEST_F(DecodeToTest, PlacesOnlyFilesMatchingTheirSignature) {
  const std::string content(100000, 'z');
  struct Case {
    const char* name;
    std::string object;
    EngineFile f;
    bool ok;
  } cases[] = {
      {"deflate", test::RawDeflate(content), Signed("a/b/c.txt", content, 1), true},
      {"stored", content, Signed("a/b/c.txt", content, 0), true},
      // A stream that decodes to more than signed stops one byte past it.
      {"longer than signed", test::RawDeflate(content + "tail"), Signed("a/b/c.txt", content, 1), false},
      {"shorter than signed", test::RawDeflate(content.substr(1)), Signed("a/b/c.txt", content, 1), false},
      {"other bytes", test::RawDeflate(std::string(100000, 'y')), Signed("a/b/c.txt", content, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = (dir_ / "out/a/b/c.txt").string();
    // Rebuilt for each case, so the destination folder starts with only the "previous" file. The
    // object lies outside it, in dir_.
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out/a/b");
    std::ofstream(dst) << "previous";
    const Status st = DecodeTo(platform::LocalFileSystem(), Object(c.object), dst, c.f);
    EXPECT_EQ(st.has_value(), c.ok);
    // One entry is right for both outcomes: a success replaces "previous" by rename, a failure
    // leaves it and removes the temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out/a/b"), fs::directory_iterator()), 1)
        << "a temporary file stayed behind";
    if (c.ok) {
      EXPECT_EQ(platform::ReadFile(dst).value(), content);
    } else {
      // All three bad objects are intact streams, so they get as far as the size and hash
      // comparison. The overlong one holds 100004 bytes but is cut at 100001, which already
      // differs from the signed 100000.
      EXPECT_EQ(st.error().text(), "HashMismatch: a/b/c.txt: decoded file does not match the signed hash");
      EXPECT_EQ(platform::ReadFile(dst).value(), "previous");
    }
  }
}

TEST_F(DecodeToTest, CreatesFoldersAndMarksExecutables) {
  EngineFile f = Signed("bin/run", "#!/bin/sh\n", 0);
  f.exec = true;
  const std::string dst = (dir_ / "new/deep/bin/run").string();
  ASSERT_TRUE(DecodeTo(platform::LocalFileSystem(), Object("#!/bin/sh\n"), dst, f).has_value());
  EXPECT_NE(fs::status(dst).permissions() & fs::perms::owner_exec, fs::perms::none);
  // A file that cannot be opened gives an error, not the hash of empty input.
  const auto missing = HashFile((dir_ / "none").string());
  EXPECT_FALSE(missing.has_value());
}

TEST_F(DecodeToTest, DamagedStreamKeepsDestination) {
  const std::string content(5000, 'q');
  std::string damaged = test::RawDeflate(content);
  // With half the stream gone, decoding itself fails before size and hash are compared, which is
  // why the error below is not a security failure.
  damaged.resize(damaged.size() / 2);
  const std::string dst = (dir_ / "f").string();
  const Status st = DecodeTo(platform::LocalFileSystem(), Object(damaged), dst, Signed("f", content, 1));
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(AsSecurity(st.error()).has_value());
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "only the object should be left";
}

// --- patches -----------------------------------------------------------------

class PatchToTest : public DecodeToTest {
 protected:
  void SetUp() override {
    for (int i = 0; i < 200; ++i) base_ += Sprintf("line %d of the base\n", i * 7);
    // The replacement text is 20 bytes long, the same as the span it overwrites, so target_ and
    // base_ have equal sizes.
    target_ = base_;
    target_.replace(1000, 20, "twenty other bytes..");
    base_path_ = (dir_ / "base").string();
    ASSERT_TRUE(test::WriteAll(base_path_, base_));
    ASSERT_TRUE(test::WriteAll((dir_ / "target").string(), target_));
    auto b = platform::File::OpenRead(base_path_);
    auto t = platform::File::OpenRead((dir_ / "target").string());
    // Both results must hold files before they are dereferenced below; a fatal failure here also
    // keeps the test body from running.
    ASSERT_TRUE(b && t);
    StringSink out;
    ASSERT_TRUE(MakePatch(*b, *t, out));
    patch_ = out.data();
  }
  std::string PatchFile(const std::string& bytes) {
    const std::string p = (dir_ / "patch.part").string();
    EXPECT_TRUE(test::WriteAll(p, bytes));
    return p;
  }
  // The patch with another header.
  std::string WithHeader(uint64_t base_size, uint64_t target_size) const {
    // Only the first kHeaderSize bytes change, so a refusal comes from the header and not from a
    // damaged body.
    return patch::EncodeHeader({base_size, target_size}) + patch_.substr(patch::kHeaderSize);
  }

  std::string base_, target_, base_path_, patch_;
};

TEST_F(PatchToTest, RefusesAHeaderThatDoesNotFitTheFilesBeforeTakingMemory) {
  const struct {
    const char* name;
    std::string patch;
    const char* want;
  } cases[] = {
      {"a larger new file", WithHeader(base_.size(), uint64_t{16} << 20), "patch: makes a file of 16777216 bytes"},
      {"a smaller new file", WithHeader(base_.size(), target_.size() - 1), "patch: makes a file of"},
      {"a larger base", WithHeader(uint64_t{16} << 20, target_.size()), "patch: made for a base of 16777216"},
  };
  // All the memory is taken: a patch that waited for its share would never
  // return, one refused on its header returns at once.
  Slots memory(1 << 20);
  const Slots::Hold all = memory.Take(1 << 20);
  const std::string dst = (dir_ / "out").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::WriteAll(dst, "previous"));
    const Status st = PatchTo(platform::LocalFileSystem(), PatchFile(c.patch), base_path_, dst,
                              Signed("out", target_, 0), true, &memory);
    ASSERT_FALSE(st.has_value());
    // rfind with position 0 can match only at the start, making this a prefix test. The second
    // case's text stops before the number, which depends on the generated lines.
    EXPECT_EQ(st.error().text().rfind(c.want, 0), 0u) << st.error().text();
    EXPECT_EQ(platform::ReadFile(dst).value(), "previous");
  }
}

TEST_F(PatchToTest, WaitsForTheMemoryItsHeaderAsksFor) {
  // Exactly what this patch needs: the whole base and the whole new file.
  const auto needs = static_cast<int64_t>(base_.size() + target_.size());
  Slots memory(needs);
  // One byte held out of a budget of exactly needs leaves the patch one byte short, so it has to
  // wait.
  Slots::Hold one = memory.Take(1);
  const std::string dst = (dir_ / "out").string();
  Status st;
  std::thread apply([&] {
    st = PatchTo(platform::LocalFileSystem(), PatchFile(patch_), base_path_, dst, Signed("out", target_, 0),
                 true, &memory);
  });
  while (memory.waiting() != 1) std::this_thread::yield();
  // The share is taken before the output is started, so a waiting patch has not created dst.
  EXPECT_FALSE(fs::exists(dst));
  one.Release();
  // st is written by the other thread; joining first makes it fit to read here.
  apply.join();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_TRUE(platform::ReadFile(dst).value() == target_);
  // All of it was given back.
  EXPECT_EQ(memory.Take(needs).count(), needs);
}

}  // namespace
}  // namespace kvt
