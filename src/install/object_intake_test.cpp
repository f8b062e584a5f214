/*
 * Plays the part of a download by hand and checks what ObjectIntake makes of it. A test signs some
 * content, grows the part file on disk, reports the bytes through Continue and Write, then asks
 * Matches about the object and lets Commit name the finished file. The fixture counts the reads of
 * the part file that go through its file system, which shows whether bytes were taken as they came
 * or read back. The destination's folder is listed at the end, so a temporary file left there
 * fails the test.
 */
#include "install/object_intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "base/format.h"
#include "install/decode_to.h"
#include "patch/patch.h"
#include "testing/faulty_file_system.h"
#include "testing/files.h"
#include "testing/raw_deflate.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

std::string Text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += Sprintf("asset %d texture mesh\n", i * 7919 % 100000);
  s.resize(n);
  return s;
}

// The signed record of content stored as object by codec.
EngineFile Signed(const std::string& content, const std::string& object, uint8_t codec) {
  EngineFile f;
  f.path = "data/file.bin";
  // size and hash describe the content, object_size and object_hash the bytes that travel. Nothing
  // here checks that one decodes to the other, so a test can sign a pair that does not belong
  // together.
  f.size = content.size();
  f.hash = Sha256Sum(content);
  f.codec = codec;
  f.object_size = object.size();
  f.object_hash = Sha256Sum(object);
  return f;
}

class ObjectIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts only reads made through fs_. The test helpers read and write the part file without
    // it, so Arrive does not disturb the count.
    fs_.before_read = [this](std::string_view path) {
      if (path == part_) ++reads_of_part_;
    };
  }

  // An intake of part_ that decodes f's object into dst_.
  std::unique_ptr<ObjectIntake> Decoding(const EngineFile& f) {
    auto intake = std::make_unique<ObjectIntake>(fs_, part_);
    // The maker keeps a reference to f and runs at the first byte, and again after a restart, so f
    // must outlive the intake.
    intake->MakeFile(dst_, [&f](ByteSink& out) -> Result<std::unique_ptr<EndingSink>> {
      return OpenDecoding(f, out);
    });
    return intake;
  }

  // What a download does: appends bytes to the file and tells the intake,
  // piece by piece.
  void Arrive(ObjectIntake& intake, std::string_view bytes, size_t piece = 1000) {
    // Goes on from what the part file already holds, which lets a resumed download add its second
    // half. A missing file counts as empty.
    std::string have = test::TryReadAll(part_).value_or("");
    // Written even when no bytes follow: Matches fails on a file whose size it cannot get, so an
    // empty object still needs its file.
    ASSERT_TRUE(test::WriteAll(part_, have));
    while (!bytes.empty()) {
      const std::string_view next = bytes.substr(0, std::min(piece, bytes.size()));
      have += next;
      // The file grows along with what the intake is told, so at the end its size equals the bytes
      // taken and ReadOn returns without opening it.
      ASSERT_TRUE(test::WriteAll(part_, have));
      intake.Write(next);
      bytes.remove_prefix(next.size());
    }
  }

  // Files left in the destination's folder: the destination itself, and no
  // temporary file.
  std::vector<std::string> Left() const { return test::ListFiles(temp_.Path("out")); }

  test::TempDir temp_{"intake"};
  test::FaultyFileSystem fs_;
  // Built from temp_, as dst_ is, so both must stay declared after it.
  const std::string part_ = temp_.Path("cache/object.part");
  const std::string dst_ = temp_.Path("out/data/file.bin");
  std::atomic<int> reads_of_part_{0};
};

TEST_F(ObjectIntakeTest, MakesTheFileFromWhatItIsToldWithoutReadingItBack) {
  const std::string content = Text(300'000);
  for (const uint8_t codec : {kCodecDeflate, kCodecStored}) {
    SCOPED_TRACE(int{codec});
    // Clears the part file as well as the output; otherwise Arrive would append the second object
    // to the first.
    std::filesystem::remove_all(temp_.Dir());
    reads_of_part_ = 0;
    const std::string object = codec == kCodecDeflate ? test::RawDeflate(content) : content;
    const EngineFile f = Signed(content, object, codec);
    const auto intake = Decoding(f);
    intake->Continue(0);
    Arrive(*intake, object, 4096);
    ASSERT_TRUE(intake->Matches(f.object_size, f.object_hash));
    ASSERT_TRUE(intake->Commit(f, false, "decoded"));
    EXPECT_TRUE(test::ReadAll(dst_) == content);
    EXPECT_EQ(Left(), std::vector<std::string>{"data/file.bin"});
    EXPECT_EQ(reads_of_part_, 0);
  }
}

TEST_F(ObjectIntakeTest, ReadsOnceWhatItWasNotTold) {
  const std::string content = Text(200'000);
  const std::string object = test::RawDeflate(content);
  const EngineFile f = Signed(content, object, kCodecDeflate);
  const size_t half = object.size() / 2;
  struct Case {
    const char* name;
    std::function<void(ObjectIntake&)> download;
    // Reads of the part file expected over the whole case. The object stays below the 256 KiB that
    // ReadOn asks for at a time, so one pass over it is one read.
    int reads;
  } cases[] = {
      // An earlier run left the first half: read once, then the rest told.
      {"resumed",
       [&](ObjectIntake& in) {
         ASSERT_TRUE(test::WriteAll(part_, object.substr(0, half)));
         in.Continue(static_cast<int64_t>(half));
         Arrive(in, object.substr(half));
       },
       1},
      // A store that tells nothing: the finished file is read.
      {"told nothing", [&](ObjectIntake&) { ASSERT_TRUE(test::WriteAll(part_, object)); }, 1},
      // Started over: what was told of the wrong bytes is forgotten.
      {"emptied and started over",
       [&](ObjectIntake& in) {
         in.Continue(0);
         Arrive(in, "bytes of another object");
         ASSERT_TRUE(test::WriteAll(part_, ""));
         // 0 is less than the 23 bytes already taken, so Continue restarts the hash, the decoder
         // and the staged file, and drops any decoding error those bytes caused.
         in.Continue(0);
         Arrive(in, object);
       },
       0},
      // Cut behind its back: it notices at the end and reads the file again.
      {"cut without a word",
       [&](ObjectIntake& in) {
         in.Continue(0);
         Arrive(in, object + "and more");
         // The intake has taken 8 bytes more than the file now holds. ReadOn sees the smaller size
         // inside Matches, restarts and reads from the first byte.
         ASSERT_TRUE(test::WriteAll(part_, object));
       },
       1},
      // A write that failed half-way left bytes it was not told of.
      {"more in the file than told",
       [&](ObjectIntake& in) {
         in.Continue(0);
         Arrive(in, object.substr(0, 100));
         ASSERT_TRUE(test::WriteAll(part_, object.substr(0, 300)));
         // With 100 bytes taken and 300 in the file, Continue reads the 200 between them, so the
         // next Write joins on without a gap.
         in.Continue(300);
         Arrive(in, object.substr(300));
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(temp_.Dir());
    reads_of_part_ = 0;
    const auto intake = Decoding(f);
    c.download(*intake);
    int64_t progress = 0;
    ASSERT_TRUE(intake->Matches(f.object_size, f.object_hash, [&](int64_t n) { progress += n; }));
    ASSERT_TRUE(intake->Commit(f, false, "decoded"));
    EXPECT_TRUE(test::ReadAll(dst_) == content);
    EXPECT_EQ(Left(), std::vector<std::string>{"data/file.bin"});
    EXPECT_EQ(reads_of_part_, c.reads);
  }
}

TEST_F(ObjectIntakeTest, NothingReachesTheDestinationUnlessBothHashesMatch) {
  const std::string content = Text(100'000);
  const std::string packed = test::RawDeflate(content);
  std::string damaged = packed;
  // 0x07 is 111 in binary: the lowest bit marks the final block, the next two give type 3.
  damaged[0] = '\x07';  // a final block of the reserved type
  // One byte longer than content once decoded, and otherwise the same.
  const std::string other = test::RawDeflate(Text(100'001));
  struct Case {
    const char* name;
    std::string arrives;
    EngineFile f;
    bool object_matches;
    std::string error;  // of Commit
  } cases[] = {
      {"another object", other, Signed(content, packed, kCodecDeflate), false, ""},
      {"a short object", packed.substr(1), Signed(content, packed, kCodecDeflate), false, ""},
      // Signed as it is, and damaged all the same: the decoder's error.
      {"a damaged stream", damaged, Signed(content, damaged, kCodecDeflate), true,
       "raw DEFLATE: invalid block type"},
      {"an object of another file", other, Signed(content, other, kCodecDeflate), true,
       "HashMismatch: data/file.bin: decoded file does not match the signed hash"},
      {"an empty stream", "", Signed(content, "", kCodecDeflate), true,
       "raw DEFLATE: stream ends before its final block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(temp_.Dir());
    // An older file in place tells a destination left alone from one that was replaced or removed.
    ASSERT_TRUE(test::WriteAll(dst_, "previous"));
    {
      // The intake must be gone before the folder is listed: where the object does not match,
      // Commit is not called and the staged file lives until the destructor.
      const auto intake = Decoding(c.f);
      intake->Continue(0);
      Arrive(*intake, c.arrives);
      ASSERT_EQ(intake->Matches(c.f.object_size, c.f.object_hash), c.object_matches);
      if (c.object_matches) {
        // A decoding failure does not stop the hashing, so Matches can be true and the error only
        // comes out here. For the empty stream no Write was ever made; Finish opens the decoder
        // itself and then ends it.
        const Status st = intake->Commit(c.f, false, "decoded");
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text(), c.error);
      }
    }
    EXPECT_EQ(test::ReadAll(dst_), "previous");
    EXPECT_EQ(Left(), std::vector<std::string>{"data/file.bin"})
        << "a temporary file stayed behind";
  }
}

TEST_F(ObjectIntakeTest, AnEmptyStoredObjectMakesAnEmptyFile) {
  const EngineFile f = Signed("", "", kCodecStored);
  ASSERT_TRUE(test::WriteAll(part_, ""));
  const auto intake = Decoding(f);
  intake->Continue(0);
  ASSERT_TRUE(intake->Matches(0, f.object_hash));
  ASSERT_TRUE(intake->Commit(f, false, "decoded"));
  // Compared as an optional, so a missing file is not mistaken for an empty one.
  EXPECT_EQ(test::TryReadAll(dst_), std::optional<std::string>(""));
}

TEST_F(ObjectIntakeTest, AppliesAPatchAsItArrives) {
  // A file of one piece, and one of several.
  for (const int lines : {3000, 500'000}) {
    SCOPED_TRACE(lines);
    std::filesystem::remove_all(temp_.Dir());
    std::string base;
    for (int i = 0; i < lines; ++i) base += Sprintf("line %d of the base\n", i * 7);
    std::string target = base;
    // Both replacements are 20 bytes for 20, so the target keeps the base's size and differs only
    // near its start and its end.
    target.replace(20000, 20, "twenty other bytes..");
    target.replace(target.size() - 100, 20, "twenty more bytes...");
    const std::string base_path = temp_.Path("base");
    ASSERT_TRUE(test::WriteAll(base_path, base));
    ASSERT_TRUE(test::WriteAll(temp_.Path("target"), target));
    auto b = platform::File::OpenRead(base_path);
    auto t = platform::File::OpenRead(temp_.Path("target"));
    ASSERT_TRUE(b && t);
    StringSink patch;
    MakePatchOptions fast;
    fast.level = 1;
    ASSERT_TRUE(MakePatch(*b, *t, patch, fast));
    // The object fields hold the patch's size and hash, which FetchPatched takes from plan.file
    // instead; size and hash are those of the file to be made.
    const EngineFile f = Signed(target, patch.data(), kCodecStored);

    // Declared before the intake, so it outlives the patch sink that draws on it.
    Slots memory(64 << 20);
    const auto intake = std::make_unique<ObjectIntake>(fs_, part_);
    intake->MakeFile(dst_,
                     [&](ByteSink& out) { return OpenPatching(fs_, base_path, f, out, &memory); });
    // Resumed from an earlier run's first bytes, the rest arriving.
    ASSERT_TRUE(test::WriteAll(part_, patch.data().substr(0, 40)));
    intake->Continue(40);
    // Pieces of 7 bytes make the sink join up data that is split at arbitrary places.
    Arrive(*intake, patch.data().substr(40), 7);
    ASSERT_TRUE(intake->Matches(f.object_size, f.object_hash));
    ASSERT_TRUE(intake->Commit(f, false, "patched"));
    EXPECT_TRUE(test::ReadAll(dst_) == target);
    EXPECT_EQ(Left(), std::vector<std::string>{"data/file.bin"});
    // The intake is still alive here, so all 64 MiB can be free only because Finish let go of the
    // maker.
    EXPECT_EQ(memory.Take(64 << 20).count(), 64 << 20) << "the patch's memory was not given back";
  }
}

TEST_F(ObjectIntakeTest, APatchThatMakesAnotherFileNeverTakesItsName) {
  std::string base;
  for (int i = 0; i < 500'000; ++i) base += Sprintf("line %d of the base\n", i * 7);
  const std::string base_path = temp_.Path("base");
  ASSERT_TRUE(test::WriteAll(base_path, base));
  ASSERT_TRUE(test::WriteAll(temp_.Path("target"), base + "tail"));
  auto b = platform::File::OpenRead(base_path);
  auto t = platform::File::OpenRead(temp_.Path("target"));
  ASSERT_TRUE(b && t);
  StringSink patch;
  MakePatchOptions fast;
  fast.level = 1;
  ASSERT_TRUE(MakePatch(*b, *t, patch, fast));
  // Signed as a file of other content but the same size: the patch makes
  // all of it, and only the file's hash tells.
  std::string other = base + "tail";
  // The base has no '#', so this surely changes a byte while the size stays equal.
  other[12345] = '#';
  const EngineFile f = Signed(other, patch.data(), kCodecStored);
  ASSERT_TRUE(test::WriteAll(dst_, "previous"));
  {
    const auto intake = std::make_unique<ObjectIntake>(fs_, part_);
    intake->MakeFile(dst_,
                     [&](ByteSink& out) { return OpenPatching(fs_, base_path, f, out, nullptr); });
    intake->Continue(0);
    Arrive(*intake, patch.data(), 4096);
    ASSERT_TRUE(intake->Matches(f.object_size, f.object_hash));
    const Status st = intake->Commit(f, false, "patched");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(),
              "HashMismatch: data/file.bin: patched file does not match the signed hash");
  }
  EXPECT_EQ(test::ReadAll(dst_), "previous");
  EXPECT_EQ(Left(), std::vector<std::string>{"data/file.bin"});
}

}  // namespace
}  // namespace kvt
