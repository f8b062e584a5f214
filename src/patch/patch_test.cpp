/*
 * Generates pairs of old and new files, makes patches from them and checks that applying a patch
 * either rebuilds the new file or fails with a "patch: " error. Most tests go through Make and
 * Apply; Apply runs each patch through both the pulling reader and the pushing sink and demands
 * the same outcome from both. The damaged-patch tests share a fixture that makes one sound patch
 * in SetUp, and they alter copies of it or of its base. The last tests wrap hand-made zstd frames
 * in a patch, to reach cases set by the frame itself. All data comes from seeded generators, so a
 * failure repeats exactly.
 */
#include "patch/patch.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "patch/patch_format.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

using ::testing::StartsWith;

// Deterministic test data: a small linear congruential generator.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    // The low 17 bits are dropped because the low bits of a generator modulo 2^64 repeat after
    // very short cycles: bit 0 merely alternates.
    return state_ >> 17;
  }
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Next());
    return s;
  }
  // Compressible text, like the documents and scripts inside an archive.
  std::string Text(size_t n) {
    static constexpr const char* kWords[] = {"player ", "level ", "texture ", "sound ",
                                             "{\"id\": ", "42, ", "\n", "mesh_", "0.5 "};
    std::string s;
    while (s.size() < n) s += kWords[Next() % std::size(kWords)];
    s.resize(n);
    return s;
  }

 private:
  uint64_t state_;
};

// The block counts in the cases are chosen against this: a 64 KiB piece of SmallPieces is 16
// blocks, so Archive(32, ...) is exactly two pieces.
constexpr size_t kBlock = 4096;

// An archive-like file: blocks of text and of incompressible bytes.
std::string Archive(size_t blocks, uint64_t seed) {
  Rng rng(seed);
  std::string s;
  // One draw picks the kind of block, and its content continues the same sequence. The result is
  // always blocks * kBlock bytes, and with one seed a shorter archive is a prefix of a longer one.
  for (size_t i = 0; i < blocks; ++i) s += (rng.Next() % 3 == 0) ? rng.Bytes(kBlock) : rng.Text(kBlock);
  return s;
}

// base with one block in fifty rewritten and a few blocks inserted.
std::string Edited(const std::string& base, uint64_t seed) {
  Rng rng(seed);
  std::string out;
  for (size_t at = 0; at < base.size(); at += kBlock) {
    // One draw decides the fate of a block: 0 and 1 rewrite it in place with the same length, so
    // nothing after it moves; 99 keeps it and adds a new block behind it, which shifts the rest by
    // 4096 bytes. Nothing is ever removed, so the result is at least as long as base.
    const size_t r = rng.Next() % 100;
    if (r < 2) {
      // The min matters for a base that does not end on a block boundary: the short last block is
      // replaced by as many bytes, as substr also clamps in the other branch.
      out += rng.Bytes(std::min(kBlock, base.size() - at));
    } else {
      out += base.substr(at, kBlock);
    }
    if (r == 99) out += rng.Text(kBlock);
  }
  return out;
}

// Pieces far below the format's bounds let files of a few hundred KiB cross many piece boundaries,
// which keeps the tests quick.
MakePatchOptions SmallPieces() {
  MakePatchOptions o;
  o.level = 3;
  o.piece_size = 64 * 1024;
  o.base_window = 128 * 1024;
  return o;
}

class PatchTest : public ::testing::Test {
 protected:
  // Goes through real files because MakePatch takes platform::File for both sides. Besides
  // returning the patch, it checks the progress callback on each patch the tests make.
  std::string Make(const std::string& base, const std::string& target, const MakePatchOptions& options) {
    EXPECT_TRUE(test::WriteAll(dir_.Path("base"), base));
    EXPECT_TRUE(test::WriteAll(dir_.Path("target"), target));
    auto b = platform::File::OpenRead(dir_.Path("base"));
    auto t = platform::File::OpenRead(dir_.Path("target"));
    EXPECT_TRUE(b && t);
    StringSink sink;
    std::vector<int64_t> seen;
    const Status st = MakePatch(*b, *t, sink, options, [&](int64_t done, int64_t total) {
      EXPECT_EQ(total, static_cast<int64_t>(target.size()));
      seen.push_back(done);
    });
    EXPECT_TRUE(st) << st.error().text();
    // Progress grows to the whole file, once per piece.
    if (!target.empty()) {
      // The expected count is the length divided by the piece size, rounded up: 65537 bytes in
      // pieces of 65536 give (65537 + 65535) / 65536 = 2. An empty target has no pieces and leaves
      // seen empty, where back() would be undefined, hence the condition around this.
      EXPECT_EQ(seen.size(), (target.size() + options.piece_size - 1) / options.piece_size);
      EXPECT_EQ(seen.back(), static_cast<int64_t>(target.size()));
    }
    return sink.data();
  }

  // Applies patch to base; the output, or the error's text. Reads in odd
  // steps and never more than limit bytes. The patch is also pushed through
  // OpenPatchSink in odd pieces, which must end the same way: the same
  // bytes, or the same error.
  Result<std::string> Apply(const std::string& base, const std::string& patch_bytes,
                            size_t limit = size_t{1} << 30) {
    // Must come before Pull and Push, which each open this file by name and so have a file
    // position of their own.
    EXPECT_TRUE(test::WriteAll(dir_.Path("apply-base"), base));
    Result<std::string> pulled = Pull(patch_bytes, limit);
    const Result<std::string> pushed = Push(patch_bytes);
    if (pulled && pushed) {
      // Compared inside EXPECT_TRUE, so that a mismatch reports two sizes instead of printing
      // megabytes of binary data.
      EXPECT_TRUE(*pulled == *pushed)
          << "pulled " << pulled->size() << " bytes, pushed " << pushed->size();
    } else if (!pulled && !pushed) {
      EXPECT_EQ(pushed.error().text(), pulled.error().text());
    } else {
      ADD_FAILURE() << "pulled: " << (pulled ? "ok" : pulled.error().text())
                    << "; pushed: " << (pushed ? "ok" : pushed.error().text());
    }
    return pulled;
  }

  // Opens the patch without an expected target size, so here the header's own promise is the only
  // one checked. The reader keeps references to in and b, which are declared first and therefore
  // outlive it.
  Result<std::string> Pull(const std::string& patch_bytes, size_t limit) {
    TRY_ASSIGN(auto b, platform::File::OpenRead(dir_.Path("apply-base")));
    StringReader in(patch_bytes);
    std::unique_ptr<ByteReader> reader = OpenPatchReader(in, b);
    std::string out;
    // A size that does not divide a piece makes reads stop inside one. A 65536-byte piece comes
    // out as six reads of 10007 and one of 5494, since a read never joins two pieces.
    char buf[10007];
    // The size is tested before each read, so a reader that kept producing would be stopped within
    // one buffer past limit.
    while (out.size() <= limit) {
      TRY_ASSIGN(const size_t n, reader->Read(buf));
      // The reader returns 0 only after the patch has ended properly; a truncated patch shows up
      // as an error from Read, not as a short output.
      if (n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

  Result<std::string> Push(const std::string& patch_bytes) {
    TRY_ASSIGN(auto b, platform::File::OpenRead(dir_.Path("apply-base")));
    TRY_ASSIGN(const int64_t base_size, b.Size());
    // The header's own sizes, so that the sink checks what the reader does.
    uint64_t target_size = 0;
    // When the header is too short or does not decode, target_size stays 0 without harm: the
    // machine reports the header's own error before it compares sizes.
    if (patch_bytes.size() >= patch::kHeaderSize) {
      if (const auto h = patch::DecodeHeader(patch_bytes.substr(0, patch::kHeaderSize))) {
        target_size = h->target_size;
      }
    }
    StringSink out;
    uint64_t told = 0;
    std::unique_ptr<PatchSink> sink =
        OpenPatchSink(b, target_size, out, [&](uint64_t working_bytes) {
          // Holds even when one Write carries the header and whole pieces, because Take stops at
          // the end of the header and the callback runs before the next Take.
          EXPECT_TRUE(out.data().empty());
          told = working_bytes;
          return Status{};
        });
    // The steps split the fields at awkward places. The 32-byte header arrives as 1, 7 and 24
    // bytes; the remaining 4069 bytes of the third step hold the first 20-byte record and go on
    // into its frame.
    static constexpr size_t kSteps[] = {1, 7, 4093, 65539, 20};
    std::string_view rest = patch_bytes;
    for (size_t i = 0; !rest.empty(); ++i) {
      const size_t n = std::min(rest.size(), kSteps[i % std::size(kSteps)]);
      TRY(sink->Write(rest.substr(0, n)));
      rest.remove_prefix(n);
    }
    // Write accepts a patch cut off at any point, since more bytes could follow; only Finish can
    // report that it ended too early.
    TRY(sink->Finish());
    // Reached only when the patch was accepted. In DefaultSettingsRoundTrip the base of 8601600
    // bytes counts in full and the longer target is clipped to 8388608, so told must be 16990208.
    EXPECT_EQ(told, std::min<uint64_t>(static_cast<uint64_t>(base_size), patch::kMaxBaseWindow) +
                        std::min<uint64_t>(target_size, patch::kMaxPiece));
    return out.data();
  }

  test::TempDir dir_{"patch"};
};

struct RoundTripCase {
  // The name goes into SCOPED_TRACE, so that a failure inside Make or Apply also tells which case
  // was running.
  const char* name;
  std::function<std::string()> base;
  std::function<std::string(const std::string& base)> target;
  // The largest patch, as a share of the new file, that the case allows.
  double max_ratio = 2;
};

TEST_F(PatchTest, RoundTrips) {
  // Where no ratio is given, the default of 2 only rules out a patch that balloons. The tight ones
  // prove that base bytes are really found: "large insertion" puts 1 MiB into 4 MiB, and 0.12 of
  // the resulting 5 MiB is about 0.6 MiB, less than the inserted bytes alone, which are partly
  // text that compresses.
  const RoundTripCase cases[] = {
      {"both empty", [] { return std::string(); }, [](const std::string&) { return std::string(); }},
      {"empty base", [] { return std::string(); }, [](const std::string&) { return Archive(40, 1); }},
      {"empty target", [] { return Archive(40, 1); }, [](const std::string&) { return std::string(); }},
      {"one byte each", [] { return std::string("a"); }, [](const std::string&) { return std::string("b"); }},
      {"smaller than a piece", [] { return Archive(3, 2); }, [](const std::string& b) { return Edited(b, 3); }},
      {"identical", [] { return Archive(200, 4); }, [](const std::string& b) { return b; }, 0.01},
      {"exactly two pieces", [] { return Archive(32, 5); }, [](const std::string& b) { return b; }},
      {"one byte over a piece", [] { return Archive(16, 5); },
       [](const std::string& b) { return b + "x"; }},
      {"blocks rewritten and inserted", [] { return Archive(1024, 6); },
       [](const std::string& b) { return Edited(b, 7); }, 0.035},
      // Far more than the base window: every later piece needs its anchors
      // to find its base range.
      {"large insertion", [] { return Archive(1024, 8); },
       [](const std::string& b) { return b.substr(0, 2 << 20) + Archive(256, 9) + b.substr(2 << 20); },
       0.12},
      {"large deletion", [] { return Archive(1024, 10); },
       [](const std::string& b) { return b.substr(0, 1 << 20) + b.substr(2 << 20); }, 0.01},
      {"target smaller than base", [] { return Archive(100, 11); },
       [](const std::string& b) { return b.substr(12345, 100000); }, 0.05},
      {"completely different", [] { return Archive(200, 12); },
       [](const std::string&) { return Archive(200, 13); }},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = c.base();
    const std::string target = c.target(base);
    const std::string patch_bytes = Make(base, target, SmallPieces());
    const Result<std::string> out = Apply(base, patch_bytes);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_TRUE(*out == target) << "output differs, " << out->size() << " bytes";
    // Small files are exempt because the fixed cost dominates: a one-byte target already needs a
    // 32-byte header, a 20-byte record and a frame.
    if (target.size() > 10000) {
      EXPECT_LE(static_cast<double>(patch_bytes.size()), c.max_ratio * static_cast<double>(target.size()))
          << patch_bytes.size() << " bytes of patch for " << target.size();
    }
  }
}

TEST_F(PatchTest, DefaultSettingsRoundTrip) {
  // Threads and the full-size pieces, on a file of more than one piece.
  const std::string base = Archive(2100, 14);
  // Since Edited never shrinks its input, this is at least 2100 * 4096 = 8601600 bytes, which is
  // 212992 more than kMaxPiece, so one piece cannot hold it.
  const std::string target = Edited(base, 15);
  MakePatchOptions options;
  options.level = 1;
  options.threads = 2;
  const std::string patch_bytes = Make(base, target, options);
  const Result<std::string> out = Apply(base, patch_bytes);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(*out == target);
  EXPECT_LT(patch_bytes.size(), target.size() / 10);
}

TEST_F(PatchTest, RefusesSettingsBeyondTheReadersBounds) {
  MakePatchOptions options;
  // The files hold a single byte, so no piece could really grow this long: the refusal has to come
  // from the setting itself.
  options.piece_size = patch::kMaxPiece + 1;
  ASSERT_TRUE(test::WriteAll(dir_.Path("f"), "x"));
  auto f = platform::File::OpenRead(dir_.Path("f"));
  auto g = platform::File::OpenRead(dir_.Path("f"));
  StringSink sink;
  EXPECT_FALSE(MakePatch(*f, *g, sink, options));
}

// --- damaged and hostile patches -------------------------------------------

void PutLe(std::string& s, size_t at, uint64_t v, int bytes) {
  // Overwrites in place, lowest byte first, and drops whatever does not fit in bytes: 0x01000001
  // over 4 bytes is stored as 01 00 00 01. The range must already lie inside s.
  for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

class DamagedPatchTest : public PatchTest {
 protected:
  void SetUp() override {
    base_ = Archive(64, 20);
    target_ = Edited(base_, 21);
    patch_ = Make(base_, target_, SmallPieces());
    // Several pieces are needed so that damage to the first record is followed by more patch. A
    // failed assertion here also keeps the test body from running on an unsuitable patch.
    ASSERT_GT(target_.size(), 3 * SmallPieces().piece_size);
  }

  // Applies patch, expecting a "patch: " error that contains want, and no
  // more output than the header promises.
  void ExpectRefused(const std::string& patch_bytes, const std::string& want, const std::string& base) {
    const Result<std::string> out = Apply(base, patch_bytes);
    // Returns from this helper only, so the loops that call it go on to their next case.
    ASSERT_FALSE(out) << "accepted, " << out->size() << " bytes";
    EXPECT_THAT(out.error().text(), StartsWith("patch: "));
    EXPECT_THAT(out.error().text(), ::testing::HasSubstr(want));
  }
  void ExpectRefused(const std::string& patch_bytes, const std::string& want) {
    ExpectRefused(patch_bytes, want, base_);
  }

  std::string base_, target_, patch_;
};

// Offsets of the first piece record's fields.
constexpr size_t kRecord = patch::kHeaderSize;

TEST_F(DamagedPatchTest, EachFieldCorrupted) {
  struct Corruption {
    const char* name;
    size_t at;
    uint64_t value;
    int bytes;
    const char* want;
  };
  const uint64_t base_size = base_.size();
  const uint64_t target_size = target_.size();
  // The first record starts at 32, with its lengths at 40, 44 and 48 and the frame at 52. Some
  // damage surfaces late: a target size one too large is noticed only when the patch ends, one too
  // small only at the last record. The wrapping offset is 2^64 - 11, where offset + length would
  // overflow to a small number for a length of 11 or more. An output length of 65537 is a valid
  // record, so it is caught only once the frame has produced 65536.
  const Corruption cases[] = {
      {"magic", 0, 'X', 1, "not a patch"},
      {"version", 8, 2, 4, "unknown version"},
      {"reserved", 12, 1, 4, "reserved"},
      {"base size", 16, base_size + 1, 8, "made for a base of"},
      {"base size huge", 16, ~uint64_t{0}, 8, "out of range"},
      {"target size larger", 24, target_size + 1, 8, "ends before the new file is complete"},
      {"target size smaller", 24, target_size - 1, 8, "more than the new file"},
      {"target size huge", 24, ~uint64_t{0}, 8, "out of range"},
      {"base offset past the end", kRecord, base_size, 8, "outside the base"},
      {"base offset wrapping", kRecord, ~uint64_t{0} - 10, 8, "outside the base"},
      {"base length past the end", kRecord + 8, base_size + 1, 4, "outside the base"},
      {"base length beyond the bound", kRecord + 8, patch::kMaxBaseWindow + 1, 4, "longer than the bound"},
      {"output length zero", kRecord + 12, 0, 4, "output length"},
      {"output length beyond the bound", kRecord + 12, patch::kMaxPiece + 1, 4, "output length"},
      {"output length short of the frame", kRecord + 12, 1000, 4, "damaged frame"},
      {"output length beyond the frame", kRecord + 12, SmallPieces().piece_size + 1, 4, "produced"},
      {"frame length zero", kRecord + 16, 0, 4, "frame length"},
      {"frame length huge", kRecord + 16, 0xffffffff, 4, "frame length"},
      {"frame length short", kRecord + 16, 100, 4, "frame"},
      {"frame magic", kRecord + patch::kPieceRecordSize, 0, 4, "damaged frame"},
  };
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that exactly one field is wrong at a time.
    std::string p = patch_;
    PutLe(p, c.at, c.value, c.bytes);
    ExpectRefused(p, c.want);
  }
}

TEST_F(DamagedPatchTest, EveryByteFlippedIsRefusedOrCaughtByTheHash) {
  // Bytes inside a frame are covered by its checksum; anything that still
  // decodes must give other bytes only where the caller's hash check
  // catches them, never more than the promised size.
  for (size_t at = 0; at < patch_.size(); at += 97) {
    std::string p = patch_;
    p[at] = static_cast<char>(p[at] ^ 0x20);
    // The extra byte of limit leaves room for an output that is too long to show itself in the
    // size check below.
    const Result<std::string> out = Apply(base_, p, target_.size() + 1);
    if (out) {
      EXPECT_LE(out->size(), target_.size()) << at;
    } else {
      EXPECT_THAT(out.error().text(), StartsWith("patch: ")) << at;
    }
  }
}

TEST_F(DamagedPatchTest, TruncatedAnywhere) {
  // The step gives about 300 cuts whatever the patch size; the max keeps it from being 0, an
  // endless loop, for a patch under 300 bytes. The first cut is an empty patch.
  for (size_t cut = 0; cut < patch_.size(); cut += std::max<size_t>(1, patch_.size() / 300)) {
    SCOPED_TRACE(cut);
    const Result<std::string> out = Apply(base_, patch_.substr(0, cut));
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().text(), StartsWith("patch: "));
  }
  // Cuts close to the end, which the coarse steps above can miss: the last piece is then
  // incomplete although all earlier ones are whole.
  for (size_t cut : {size_t{1}, patch::kPieceRecordSize, patch::kPieceRecordSize + 1}) {
    EXPECT_FALSE(Apply(base_, patch_.substr(0, patch_.size() - cut)));
  }
}

TEST_F(DamagedPatchTest, TrailingBytes) {
  ExpectRefused(patch_ + "x", "after the last piece");
  // The appended bytes are well-formed pieces, yet still refused, because the header's target size
  // alone decides where the patch ends. By then the whole new file has been handed out, so a
  // caller learns of this only by reading on to the end.
  ExpectRefused(patch_ + patch_.substr(kRecord), "after the last piece");
}

TEST_F(DamagedPatchTest, BaseOfAnotherSize) {
  ExpectRefused(patch_, "made for a base of", base_ + "x");
  // A shorter base is refused from the header as well, before any record shows whether its range
  // would still fit.
  ExpectRefused(patch_, "made for a base of", base_.substr(1));
}

TEST_F(DamagedPatchTest, BaseOfTheSameSizeWithOtherContent) {
  std::string other = base_;
  for (size_t i = 0; i < other.size(); i += 1000) other[i] = static_cast<char>(other[i] + 1);
  // The header records only the size of the base, so this base passes that check. The outcome is
  // then either an error from a frame or a wrong file, and telling the latter is left to the
  // caller's hash.
  const Result<std::string> out = Apply(other, patch_);
  if (out) {
    EXPECT_NE(*out, target_);
  } else {
    EXPECT_THAT(out.error().text(), StartsWith("patch: "));
  }
}

// A reader that counts what was read of it: what the patch reader looked at.
class CountingStringReader : public ByteReader {
 public:
  explicit CountingStringReader(std::string_view data) : in_(data) {}
  Result<size_t> Read(std::span<char> out) override {
    TRY_ASSIGN(const size_t n, in_.Read(out));
    // Counts the bytes delivered, not those asked for; a failed read returns above and adds
    // nothing.
    count_ += n;
    return n;
  }
  size_t count() const { return count_; }

 private:
  StringReader in_;
  size_t count_ = 0;
};

TEST_F(DamagedPatchTest, OpenedForASizeChecksTheHeaderBeforeAnyPiece) {
  const auto with_header = [&](uint64_t base_size, uint64_t target_size) {
    // Only the header is replaced and the pieces stay valid, so a refusal can come from nothing
    // but the header's sizes.
    return patch::EncodeHeader({base_size, target_size}) + patch_.substr(patch::kHeaderSize);
  };
  const uint64_t base_size = base_.size();
  const uint64_t target_size = target_.size();
  const struct {
    const char* name;
    std::string patch;
    uint64_t expected_target;
    const char* want;  // empty: accepted
  } cases[] = {
      {"as made", patch_, target_size, ""},
      {"header promises a larger file", with_header(base_size, 2 * target_size), target_size,
       "makes a file of"},
      {"header promises a smaller file", with_header(base_size, target_size - 1), target_size,
       "makes a file of"},
      {"signed size differs from what the patch makes", patch_, target_size + 1, "makes a file of"},
      {"header names a larger base", with_header(base_size + 1, target_size), target_size,
       "made for a base of"},
      {"header names a smaller base", with_header(base_size - 1, target_size), target_size,
       "made for a base of"},
  };
  ASSERT_TRUE(test::WriteAll(dir_.Path("apply-base"), base_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = platform::File::OpenRead(dir_.Path("apply-base"));
    ASSERT_TRUE(b);
    CountingStringReader in(c.patch);
    // The reader inside opened keeps references to in and *b, so all three live in the loop body
    // together.
    Result<OpenedPatch> opened = OpenPatchFor(in, *b, c.expected_target);
    // Nothing but the header is read before the caller reserves memory.
    EXPECT_EQ(in.count(), patch::kHeaderSize);
    if (*c.want != '\0') {
      ASSERT_FALSE(opened);
      EXPECT_THAT(opened.error().text(), StartsWith("patch: "));
      EXPECT_THAT(opened.error().text(), ::testing::HasSubstr(c.want));
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().text();
    // Both files are far below the bounds: the whole of each.
    EXPECT_EQ(opened->working_bytes, base_size + target_size);
    std::string out;
    char buf[65536];
    // Goes on with the reader that already took its header in OpenPatchFor, which shows that the
    // header is neither lost nor read twice.
    for (;;) {
      const Result<size_t> n = opened->reader->Read(buf);
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0) break;
      out.append(buf, *n);
    }
    EXPECT_TRUE(out == target_);
  }
}

TEST(PatchFormatTest, WorkingBytesAreOneRangeAndOnePieceClippedToTheFiles) {
  constexpr uint64_t kMiB = 1 << 20;
  // Each side is clipped on its own. In the last case 64 MiB counts as 16 and 1 TiB as 8, which
  // gives the ceiling of 24 MiB.
  const struct {
    uint64_t base_size, target_size, want;
  } cases[] = {
      {0, 0, 0},
      {4 * kMiB, 4 * kMiB, 8 * kMiB},
      {100, 3 * kMiB, 3 * kMiB + 100},
      {64 * kMiB, 4 * kMiB, patch::kMaxBaseWindow + 4 * kMiB},
      {64 * kMiB, uint64_t{1} << 40, uint64_t{patch::kMaxBaseWindow} + patch::kMaxPiece},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(patch::WorkingBytes({c.base_size, c.target_size}), c.want) << c.base_size << " " << c.target_size;
  }
}

// A one-piece patch around a frame made by hand.
std::string PatchAround(const std::string& frame, uint64_t base_size, uint32_t output_length) {
  std::string p = patch::EncodeHeader({base_size, output_length});
  // With a base length of 0 the reader neither reads the base nor sets a prefix, so the frame has
  // to decode by itself. The target size equals output_length, so this one piece completes the
  // file.
  p += patch::EncodePieceRecord({0, 0, output_length, static_cast<uint32_t>(frame.size())});
  return p + frame;
}

std::string FrameWithWindowLog(const std::string& content, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log)));
  std::string frame(ZSTD_compressBound(content.size()) + 64, '\0');
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  // Fed as a stream of unknown size, so that the frame names the window
  // instead of its content size.
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  // The end comes in a call of its own, because zstd given all the input together with ZSTD_e_end
  // knows the content size and writes it into the frame. A result of 0 means the frame is fully
  // flushed into out.
  EXPECT_EQ(ZSTD_compressStream2(cctx, &out, &none, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  return frame;
}

TEST_F(PatchTest, RefusesFramesWithWindowsBeyondTheBound) {
  const std::string content = Archive(4, 30);
  // Within the bound: accepted (the test's frames are well made).
  const std::string within = FrameWithWindowLog(content, patch::kMaxWindowLog);
  // The content is only 16384 bytes while the window is 32 MiB, so what is tested is the window
  // the frame declares, not how much it decodes to.
  const Result<std::string> ok = Apply("", PatchAround(within, 0, static_cast<uint32_t>(content.size())));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, content);
  // One above: zstd would allocate that window; the reader refuses first.
  const std::string beyond = FrameWithWindowLog(content, patch::kMaxWindowLog + 1);
  const Result<std::string> out = Apply("", PatchAround(beyond, 0, static_cast<uint32_t>(content.size())));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().text(), StartsWith("patch: damaged frame"));
}

TEST_F(PatchTest, RefusesTwoFramesInOnePiece) {
  const std::string content = Archive(2, 31);
  // A window of 2^20 is well within the bound, so the window cannot be the reason for the refusal.
  const std::string frame = FrameWithWindowLog(content, 20);
  // The record claims the length and output of both frames, so it is consistent in itself. zstd
  // reports the first frame finished while input remains, and TakeFrame refuses at that point.
  const std::string p = PatchAround(frame + frame, 0, static_cast<uint32_t>(2 * content.size()));
  const Result<std::string> out = Apply("", p);
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().text(), StartsWith("patch: "));
}

}  // namespace
}  // namespace kvt
