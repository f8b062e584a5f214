/*
 * Exercises the engine-targets body in both directions: a sample Engine is edited, serialised by
 * Bytes and handed to ParseEngine. The rejection table compares the complete error text, and the
 * acceptance table compares the parsed Engine with the one written. Where an Engine cannot express
 * the input, as with an excessive file count, stray Exec bits or a cut body, the tests build or
 * alter the bytes themselves.
 */
#include "release/engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "release/body_writer.h"
#include "testing/metadata_fixtures.h"

namespace kvt {
namespace {

using test::Fill32;
using test::Must;
using test::SampleEngine;

// Files made here share one size and the same two hashes, so the cases also show that repeated
// hashes within a component are accepted.
EngineFile File(std::string path, uint8_t codec = kCodecStored) {
  return EngineFile{std::move(path), 3, Fill32(1), codec, 3, Fill32(2), false};
}

// SampleEngine changed by edit, written with the record writer, which (by
// design) does not apply the content rules.
std::string Edited(const std::function<void(Engine&)>& edit) {
  Engine e = SampleEngine();
  edit(e);
  return Must(e.Bytes());
}

// A body that ends right after one component's file count.
std::string EndsAfterFileCount(uint32_t count) {
  BodyWriter w;
  w.WriteHeader(Role::kEngineTargets, Header{1, 2});
  w.Str("build");
  w.Str("");
  w.U16(1);
  w.Str("player");
  w.Str("");
  // No file record follows, so the count alone decides the error: 1,048,577 is refused outright,
  // while 1,048,576 passes the limit and the parse then runs out of bytes.
  w.U32(count);
  return Must(std::move(w).Finish());
}

TEST(EngineTest, ParseEngineMessages) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"one file more than allowed", EndsAfterFileCount(kMaxComponentFiles + 1),
       "BadFormat: too many files"},
      {"exactly the allowed files", EndsAfterFileCount(kMaxComponentFiles),
       "BadFormat: truncated metadata body"},
      {"same path in other case",
       Edited([](Engine& e) { e.components[0].files[1].path = "BIN/App.exe"; }),
       "BadFormat: invalid file entry \"BIN/App.exe\""},
      {"same non-ASCII path in other case", Edited([](Engine& e) {
         // The paths differ only in the case of a Latin, a Greek and a Cyrillic letter, so folding
         // limited to ASCII would miss the repeat. The error quotes the second path as written,
         // not folded.
         e.components[0].files = {File("\xc3\x84pfel/\xce\xa3\xd0\x96.txt"),
                                  File("\xc3\xa4pfel/\xcf\x83\xd0\xb6.txt")};
         // An empty entry needs no matching file, which leaves the repeated path as the only
         // broken rule now that the sample's files are replaced.
         e.components[0].entry = "";
       }),
       "BadFormat: invalid file entry \"\xc3\xa4pfel/\xcf\x83\xd0\xb6.txt\""},
      {"codec 2", Edited([](Engine& e) { e.components[0].files[1].codec = 2; }),
       "BadFormat: invalid file entry \"data/pak0.bin\""},
      {"reserved device name", Edited([](Engine& e) { e.components[0].files[1].path = "con.txt"; }),
       "BadFormat: invalid file entry \"con.txt\""},
      {"dot-dot segment", Edited([](Engine& e) { e.components[0].files[1].path = "a/../b"; }),
       "BadFormat: invalid file entry \"a/../b\""},
      {"backslash", Edited([](Engine& e) { e.components[0].files[1].path = "a/b\\c"; }),
       "BadFormat: invalid file entry \"a/b\\\\c\""},
      {"control character", Edited([](Engine& e) { e.components[0].files[1].path = "a\tb"; }),
       "BadFormat: invalid file entry \"a\\tb\""},
      {"file where a folder must be",
       Edited([](Engine& e) { e.components[0].files.push_back(File("bin/app.exe/x")); }),
       "BadFormat: component \"player-windows-amd64\" cannot be installed: file \"bin/app.exe/x\" "
       "needs a folder where file \"bin/app.exe\" lies"},
      {"folder where a file must be, in other case",
       Edited([](Engine& e) { e.components[0].files.push_back(File("Data")); }),
       "BadFormat: component \"player-windows-amd64\" cannot be installed: file \"Data\" lies "
       "where file \"data/pak0.bin\" needs a folder"},
      {"256-byte name",
       Edited([](Engine& e) { e.components[0].files.push_back(File(std::string(256, 'n'))); }),
       "BadFormat: component \"player-windows-amd64\" cannot be installed: file \"" +
           std::string(256, 'n') + "\" has a name of 256 bytes; file systems hold at most 255"},
      {"a device name with a blank before its dot",
       Edited([](Engine& e) { e.components[0].files.push_back(File("aux .txt")); }),
       "BadFormat: component \"player-windows-amd64\" cannot be installed: file \"aux .txt\" has "
       "a file name that Windows takes for the device AUX"},
      {"a console device as a folder",
       Edited([](Engine& e) { e.components[0].files.push_back(File("CONIN$/x")); }),
       "BadFormat: component \"player-windows-amd64\" cannot be installed: file \"CONIN$/x\" has "
       "a folder name that Windows takes for the device CONIN$"},
      {"capital in name", Edited([](Engine& e) { e.components[0].name = "Player"; }),
       "BadFormat: invalid component \"Player\""},
      {"empty name", Edited([](Engine& e) { e.components[0].name = ""; }),
       "BadFormat: invalid component \"\""},
      {"hidden name", Edited([](Engine& e) { e.components[0].name = ".hidden"; }),
       "BadFormat: invalid component \".hidden\""},
      {"65-byte name", Edited([](Engine& e) { e.components[0].name = std::string(65, 'p'); }),
       "BadFormat: invalid component \"" + std::string(65, 'p') + "\""},
      {"entry differs in case", Edited([](Engine& e) { e.components[0].entry = "Bin/app.exe"; }),
       "BadFormat: invalid component \"player-windows-amd64\""},
      {"one byte too many", Edited([](Engine&) {}) + "x",
       "BadFormat: trailing bytes in metadata body"},
      {"root body", Must(Root{}.Bytes()), "BadFormat: metadata body role mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ParseEngine(c.body);
    ASSERT_FALSE(r.has_value());
    // Whole-text equality also pins the quoting: a tab in the path must come out as \t and a
    // backslash doubled.
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(EngineTest, AcceptsWhatTheRulesAllow) {
  struct Case {
    const char* name;
    std::function<void(Engine&)> edit;
  } cases[] = {
      {"sample", [](Engine&) {}},
      {"empty entry", [](Engine& e) { e.components[0].entry = ""; }},
      {"codecs 0 and 1",
       [](Engine& e) {
         e.components[0].files = {File("a", kCodecStored), File("b", kCodecDeflate)};
         e.components[0].entry = "b";
       }},
      {"same path in two components",
       [](Engine& e) {
         // Paths must be unique only within a component: the sample's first component already
         // holds bin/app.exe.
         e.components.push_back(Component{"bootstrap", "bin/app.exe", {File("bin/app.exe")}});
       }},
      {"255-byte name", [](Engine& e) { e.components[0].files.push_back(File("d/" + std::string(255, 'n'))); }},
      {"no components", [](Engine& e) { e.components.clear(); }},
      {"component without files",
       [](Engine& e) {
         // With no files, only an empty entry can pass.
         e.components[0] = Component{"empty", "", {}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine e = SampleEngine();
    c.edit(e);
    const auto r = ParseEngine(Must(e.Bytes()));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The defaulted equality includes the Header base and the order of components and files, so
    // whatever does not survive the round trip shows up here.
    EXPECT_EQ(*r, e);
  }
}

TEST(EngineTest, ExecKeepsOnlyBitZero) {
  std::string body = Must(SampleEngine().Bytes());
  // The Exec byte of the last file is the last byte of the body.
  body.back() = '\xfe';
  // 0xfe sets every bit except bit 0, so exec must be false although the byte is not zero.
  EXPECT_FALSE(Must(ParseEngine(body)).components[0].files[1].exec);
  body.back() = '\x03';
  // 0x03 sets bits 0 and 1; the extra bit must neither fail the parse nor hide bit 0.
  EXPECT_TRUE(Must(ParseEngine(body)).components[0].files[1].exec);
}

TEST(EngineTest, EveryTruncationFails) {
  const std::string body = Must(SampleEngine().Bytes());
  // Runs from the empty body to one byte short of the whole, which would parse.
  for (size_t n = 0; n < body.size(); ++n) {
    SCOPED_TRACE(n);
    const auto r = ParseEngine(body.substr(0, n));
    ASSERT_FALSE(r.has_value());
    // A cut inside a path or name must be reported as truncation, never as an invalid entry built
    // from the part that was read.
    EXPECT_EQ(r.error().text(), "BadFormat: truncated metadata body");
  }
}

TEST(EngineTest, LookupsMatchBytesExactlyAndTakeTheFirst) {
  Engine e = SampleEngine();
  // The duplicate is added before any lookup, because push_back may move the components and leave
  // earlier pointers dangling.
  e.components.push_back(Component{"player-windows-amd64", "", {}});
  const Component* c = e.FindComponent("player-windows-amd64");
  // Comparing addresses shows that the first of two equal names wins; the assertion is fatal
  // because c is dereferenced below.
  ASSERT_EQ(c, &e.components[0]);
  EXPECT_EQ(e.FindComponent("Player-windows-amd64"), nullptr);
  EXPECT_EQ(c->Find("data/pak0.bin"), &c->files[1]);
  // Lookup is stricter than the parser's repeat check, which would treat these two spellings as
  // one path.
  EXPECT_EQ(c->Find("Data/pak0.bin"), nullptr);
}

TEST(EngineTest, BytesRefusesTextAboveTheStrLimit) {
  Engine e = SampleEngine();
  // One byte past the longest text that fits; 65,535 bytes must then survive the round trip uncut.
  e.build_id = std::string(65536, 'b');
  EXPECT_FALSE(e.Bytes().has_value());
  e.build_id = std::string(65535, 'b');
  EXPECT_EQ(Must(ParseEngine(Must(e.Bytes()))).build_id.size(), 65535u);
}

}  // namespace
}  // namespace kvt
