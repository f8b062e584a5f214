/*
 * Feeds ReadPeSignature a tiny PE image, altered or shortened copies of it and two strings that
 * are no PE file, and compares each answer with the expected one.
 */
#include "publish/pe_header.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/tiny_pe.h"

namespace kvt::publish {
namespace {

// Overwrites four bytes in place, lowest first as PE stores them; s must already reach at + 4.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}

TEST(PeHeaderTest, TellsUnsignedSignedAndOtherFiles) {
  const std::string pe = test::TinyPe();
  // The certificate table's entry: the fifth data directory of the PE32+
  // optional header, which starts 24 bytes after the "PE" at 0x40.
  const size_t table = 0x40 + 24 + 112 + 4 * 8;
  std::string signed_pe = pe;
  // Offset and size must both be nonzero to count as signed; nothing reads the table they point
  // to.
  Put32(signed_pe, table, 0x400);
  Put32(signed_pe, table + 4, 0x600);
  std::string pe32 = pe;  // the same fields, where a 32-bit program has them
  // Magic 0x10b, low byte first, moves the directory count from 108 to 92.
  pe32[0x40 + 24] = 0x0b;
  pe32[0x40 + 24 + 1] = 0x01;
  Put32(pe32, 0x40 + 24 + 92, 16);
  Put32(pe32, 0x40 + 24 + 96 + 4 * 8, 0x400);
  Put32(pe32, 0x40 + 24 + 96 + 4 * 8 + 4, 0x600);
  std::string few_directories = pe;
  // Four directories are indexes 0 to 3, so the certificate table's index 4 is absent.
  Put32(few_directories, 0x40 + 24 + 108, 4);
  std::string far_header = pe;
  Put32(far_header, 0x3c, 0x7fffffff);
  std::string no_pe = pe;
  no_pe[0x41] = 'X';
  // The cut at 0x80 keeps the magic at 0x58 but loses the count at 0xc4.
  struct Case {
    const char* name;
    std::string head;
    PeSignature want;
  } cases[] = {
      {"unsigned", pe, PeSignature::kUnsigned},
      {"signed", signed_pe, PeSignature::kSigned},
      {"signed 32-bit", pe32, PeSignature::kSigned},
      {"no certificate directory", few_directories, PeSignature::kUnsigned},
      {"shell script", "#!/bin/sh\necho player\n", PeSignature::kNotPe},
      {"empty", "", PeSignature::kNotPe},
      {"MS-DOS header only", pe.substr(0, 0x40), PeSignature::kNotPe},
      {"PE header out of reach", far_header, PeSignature::kNotPe},
      {"no PE signature", no_pe, PeSignature::kNotPe},
      {"cut inside the optional header", pe.substr(0, 0x80), PeSignature::kNotPe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadPeSignature(c.head), c.want);
  }
}

}  // namespace
}  // namespace kvt::publish
