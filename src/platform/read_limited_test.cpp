#include "platform/read_limited.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <system_error>

#include "testing/fifo.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt::platform {
namespace {

namespace fs = std::filesystem;

// A maker of what a case reads at path; false where this system cannot
// make it.
using Maker = std::function<bool(const fs::path& path)>;

Maker Holding(std::string data) {
  return [data](const fs::path& p) { return test::WriteAll(p, data); };
}

Maker LinkTo(fs::path target) {
  return [target](const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(target, ec)) return false;
    fs::create_symlink(target, p, ec);
    return !ec;
  };
}

// What a file whose size nobody vouches for may turn out to be. A FIFO
// would block an ordinary open until a writer came, and a device would give
// bytes without end: both must fail at once, in this thread, or the test
// hangs.
TEST(ReadFileAtMostTest, ReadsRegularFilesAndRefusesTheRest) {
  const test::TempDir dir("read-limited");
  const fs::path outside = dir.Dir() / "elsewhere" / "anchor.json";
  ASSERT_TRUE(test::WriteAll(outside, "12345"));
  fs::create_directories(dir.Dir() / "in");
  struct Case {
    const char* name;
    Maker make;
    int64_t max_bytes;
    std::optional<std::string> data;  // nullopt: fails
    std::string error;                // after the path read
  } cases[] = {
      {"at the limit", Holding("12345"), 5, "12345", ""},
      {"empty", Holding(""), 5, "", ""},
      {"over the limit", Holding("12345"), 4, std::nullopt, " is larger than 4 bytes"},
      {"link to a file outside the folder", LinkTo(outside), 100, "12345", ""},
      {"FIFO", test::MakeFifo, 100, std::nullopt, " is not a regular file"},
      {"link to a device without end", LinkTo("/dev/zero"), 1 << 20, std::nullopt,
       " is not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.Dir() / "in" / std::to_string(n++);
    if (!c.make(path)) {
      std::cout << "cannot be made here: " << c.name << "\n";
      continue;
    }
    const auto got = ReadFileAtMost(path.string(), c.max_bytes);
    if (c.data) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.data);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), path.string() + c.error);
    }
  }
  const auto missing = ReadFileAtMost((dir.Dir() / "in" / "missing").string(), 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound)) << missing.error().text();
}

}  // namespace
}  // namespace kvt::platform
