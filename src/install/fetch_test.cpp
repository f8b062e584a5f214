/*
 * Decodes small objects, stored or raw deflate, into a folder of the test's own and checks which
 * results reach the destination name. Good objects must replace what was there, while mismatching
 * or truncated ones must leave it as it was. The compressed input is made with zlib inside the
 * test, and the signed record is computed from the expected content.
 */
#include "install/fetch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "platform/fs.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

std::string RawDeflate(const std::string& data) {
  // Negative window bits make zlib write a bare deflate stream, without its header and checksum.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives an upper limit for the compressed size, so the single Z_FINISH call below
  // has room to reach Z_STREAM_END.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer from the upper limit down to the bytes really written; the unused tail would
  // otherwise become part of the object.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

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
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture do not share a folder.
    dir_ = fs::temp_directory_path() /
           ("kvt-decode-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears what a run that ended before TearDown may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Object(const std::string& bytes) {
    const std::string p = (dir_ / "object.part").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

TEST_F(DecodeToTest, PlacesOnlyFilesMatchingTheirSignature) {
  const std::string content(100000, 'z');
  struct Case {
    const char* name;
    std::string object;
    EngineFile f;
    bool ok;
  } cases[] = {
      {"deflate", RawDeflate(content), Signed("a/b/c.txt", content, 1), true},
      {"stored", content, Signed("a/b/c.txt", content, 0), true},
      // A stream that decodes to more than signed stops one byte past it.
      {"longer than signed", RawDeflate(content + "tail"), Signed("a/b/c.txt", content, 1), false},
      {"shorter than signed", RawDeflate(content.substr(1)), Signed("a/b/c.txt", content, 1), false},
      {"other bytes", RawDeflate(std::string(100000, 'y')), Signed("a/b/c.txt", content, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = (dir_ / "out/a/b/c.txt").string();
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out/a/b");
    // Old content at the destination lets a failing case show that it was kept, and a good one
    // that it was replaced.
    std::ofstream(dst) << "previous";
    const Status st = DecodeTo(platform::LocalFileSystem(), Object(c.object), dst, c.f);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_FALSE(fs::exists(dst + ".kvt-tmp"));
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
  std::string damaged = RawDeflate(content);
  // The missing half makes the decoder fail, so no hash comparison takes place and the error
  // carries no security failure.
  damaged.resize(damaged.size() / 2);
  const std::string dst = (dir_ / "f").string();
  const Status st = DecodeTo(platform::LocalFileSystem(), Object(damaged), dst, Signed("f", content, 1));
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(AsSecurity(st.error()).has_value());
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_FALSE(fs::exists(dst + ".kvt-tmp"));
}

}  // namespace
}  // namespace kvt
