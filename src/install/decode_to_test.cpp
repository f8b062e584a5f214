#include "install/decode_to.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "install/file_hash.h"
#include "platform/fs.h"
#include "testing/files.h"
#include "testing/raw_deflate.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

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
  std::string Object(const std::string& bytes) {
    const std::string p = (dir_ / "object.part").string();
    EXPECT_TRUE(test::WriteAll(p, bytes));
    return p;
  }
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
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out/a/b");
    std::ofstream(dst) << "previous";
    const Status st = DecodeTo(platform::LocalFileSystem(), Object(c.object), dst, c.f);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out/a/b"), fs::directory_iterator()), 1)
        << "a temporary file stayed behind";
    if (c.ok) {
      EXPECT_EQ(platform::ReadFile(dst).value(), content);
    } else {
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
  const auto missing = HashFile((dir_ / "none").string());
  EXPECT_FALSE(missing.has_value());
}

TEST_F(DecodeToTest, DamagedStreamKeepsDestination) {
  const std::string content(5000, 'q');
  std::string damaged = test::RawDeflate(content);
  damaged.resize(damaged.size() / 2);
  const std::string dst = (dir_ / "f").string();
  const Status st = DecodeTo(platform::LocalFileSystem(), Object(damaged), dst, Signed("f", content, 1));
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(AsSecurity(st.error()).has_value());
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "only the object should be left";
}

}  // namespace
}  // namespace kvt
