/*
 * Pins the one-shot and streamed digests to known hex values, then compares the two on longer
 * input, where no fixed value is listed.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace kvt {
namespace {

std::string HexOf(const Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    // High four bits first: 0xba gives 'b' (11), then 'a' (10).
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

TEST(Sha256Test, KnownDigests) {
  // The 56-byte input cannot fit its padding byte and 8-byte length into one 64-byte block, so it
  // takes two.
  struct Case {
    const char* name;
    std::string input;
    const char* hex;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexOf(Sha256Sum(c.input)), c.hex);
    Sha256 h;
    h.Update(c.input);
    EXPECT_EQ(HexOf(h.Final()), c.hex);
  }
}

TEST(Sha256Test, StreamingInPiecesMatchesOneShotAndFinalStartsOver) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7);
  Sha256 h;
  // 4093 is no multiple of 64, so pieces straddle block boundaries; the 25th and last has 1768
  // bytes.
  for (size_t off = 0; off < data.size(); off += 4093) h.Update(data.substr(off, 4093));
  EXPECT_EQ(h.Final(), Sha256Sum(data));
  h.Update("abc");
  EXPECT_EQ(h.Final(), Sha256Sum("abc"));
}

}  // namespace
}  // namespace kvt
