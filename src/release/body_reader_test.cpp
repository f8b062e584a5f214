/*
 * Feeds hand-built byte strings to BodyReader and checks the decoded values or the text of the
 * first error. The cases cover the primitives, the stickiness of errors and the header checks.
 * ErrorText ends the parse, so it comes after the reads whose outcome it reports.
 */
#include "release/body_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace kvt {
namespace {

// Goes through End, so bytes left unread count as a failure even when the reads themselves
// succeeded.
std::string ErrorText(BodyReader& r) {
  const Status s = r.End();
  return s ? "" : s.error().text();
}

TEST(BodyReaderTest, DecodesLittleEndianPrimitives) {
  // Lengths are passed explicitly because the pieces may hold zero bytes, at which construction
  // from a bare literal would stop.
  const std::string body = std::string("\x01\x02\x01\x02\x03\x04", 6) +
                           std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8) +
                           std::string(32, '\x07') +
                           std::string(
                               "\x03\x00"
                               "abc",
                               5) +
                           std::string("\x00\x00", 2);
  BodyReader r(body);
  EXPECT_EQ(r.U16(), 0x0201);
  EXPECT_EQ(r.U32(), 0x04030201u);
  // The bytes fe ff ... ff form 0xfffffffffffffffe, which is -2 once signed; ReadHeader applies
  // the same cast to the expiry.
  EXPECT_EQ(static_cast<int64_t>(r.U64()), -2);
  Bytes32 sevens;
  sevens.fill(7);
  EXPECT_EQ(r.H32(), sevens);
  EXPECT_EQ(r.Str(), "abc");
  EXPECT_EQ(r.Str(), "");
  EXPECT_TRUE(r.End().has_value());
}

TEST(BodyReaderTest, FirstErrorSticksAndReadsYieldZero) {
  // The literal is split because a and b are hex digits too: written together, they would be taken
  // into the \x00 escape.
  const std::string body(
      "\x05\x00"
      "ab"
      "\x09",
      5);
  BodyReader r(body);
  EXPECT_EQ(r.Str(), "");  // count 5 runs past the end
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.U8(), 0);  // a byte remains, but the error sticks
  EXPECT_EQ(r.H32(), Bytes32{});
  r.Record(Error("later"));
  EXPECT_EQ(ErrorText(r), "BadFormat: truncated metadata body");

  BodyReader negative("abc");
  // A negative count fails although three bytes are unread, and it reports the same error as a
  // read past the end.
  EXPECT_FALSE(negative.Need(-1));
  EXPECT_EQ(ErrorText(negative), "BadFormat: truncated metadata body");
}

TEST(BodyReaderTest, HeaderAndEndMessages) {
  // The twelve zero bytes are the version (4) and the expiry (8), which with the two leading bytes
  // make 14.
  const auto header = [](uint8_t spec_version, Role role) {
    return std::string{static_cast<char>(spec_version), static_cast<char>(role)} +
           std::string(12, '\0');
  };
  // In the 13-byte case both leading bytes and the version are read, then the expiry needs 8 bytes
  // and finds 7. When both leading bytes are wrong, the spec version is reported because it is
  // read first.
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"good", header(1, Role::kTimestamp), ""},
      {"spec version 2", header(2, Role::kTimestamp), "BadFormat: unknown metadata spec version"},
      {"role mismatch", header(1, Role::kSnapshot), "BadFormat: metadata body role mismatch"},
      {"spec version and role both wrong", header(2, Role::kRoot),
       "BadFormat: unknown metadata spec version"},
      {"13 bytes", header(1, Role::kTimestamp).substr(0, 13), "BadFormat: truncated metadata body"},
      {"one byte too many", header(1, Role::kTimestamp) + "x",
       "BadFormat: trailing bytes in metadata body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyReader r(c.body);
    (void)r.ReadHeader(Role::kTimestamp);
    EXPECT_EQ(ErrorText(r), c.error);
  }
}

// Once the metadata-spec-version error sticks, the version and expiry read as zero
// although their bytes are present: nothing past a bad byte is trusted.
TEST(BodyReaderTest, HeaderYieldsZerosAfterAnError) {
  const std::string body = std::string("\x02\x04", 2) + std::string("\x09\x00\x00\x00", 4) +
                           std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  BodyReader r(body);
  EXPECT_EQ(r.ReadHeader(Role::kTimestamp), Header{});
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace kvt
