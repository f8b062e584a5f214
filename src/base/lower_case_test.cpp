/*
 * Runs LowerCase over a table of inputs and expected results, with a row per script or special
 * case, comparing whole UTF-8 byte strings.
 */
#include "base/lower_case.h"

#include <gtest/gtest.h>

#include <string>

namespace kvt {
namespace {

// The folded text can differ in length from its input: the Kelvin sign shrinks from three bytes to
// one. In the invalid row, ff can't start a sequence and c3 lacks its second byte, so two U+FFFD
// follow the "a".
TEST(LowerCaseTest, SimpleMappingsAcrossScripts) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII", "Bin/App.EXE", "bin/app.exe"},
      {"Latin-1", "\xc3\x84\xc3\x96\xc3\x9c\xc3\x9e", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xbe"},  // ÄÖÜÞ
      {"sharp s stays", "\xc3\x9f", "\xc3\x9f"},
      {"Latin Extended-A", "\xc4\x80\xc4\xb9\xc5\xb8\xc5\xbd",
       "\xc4\x81\xc4\xba\xc3\xbf\xc5\xbe"},  // ĀĹŸŽ
      {"dotted capital I", "\xc4\xb0", "i"},
      {"Greek", "\xce\x91\xce\xa3\xce\x86", "\xce\xb1\xcf\x83\xce\xac"},     // ΑΣΆ
      {"Cyrillic", "\xd0\x96\xd0\x81\xd1\xa0", "\xd0\xb6\xd1\x91\xd1\xa1"},  // ЖЁѠ
      {"Kelvin sign", "\xe2\x84\xaa", "k"},
      {"fullwidth", "\xef\xbc\xa1", "\xef\xbd\x81"},  // Ａ
      {"Deseret", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},
      {"invalid bytes", "a\xff\xc3", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"unmapped", "\xe4\xb8\xad/\x7f", "\xe4\xb8\xad/\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LowerCase(c.in), c.out);
  }
}

}  // namespace
}  // namespace kvt
