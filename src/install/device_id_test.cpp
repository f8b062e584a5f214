/*
 * Runs DeviceID against a real temporary install folder and compares the id it returns with the
 * bytes of the state file. The cases cover reuse of a saved id, replacement of an unusable one,
 * freshness, launches racing on a new install, and a state folder that cannot be made. A saved id
 * is returned again, so a test that needs a fresh one first removes the file or its folder.
 */
#include "install/device_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

class DeviceIDTest : public ::testing::Test {
 protected:
  fs::path file() const { return root_ / "launcher/state/device_id"; }
  // A failed ASSERT leaves this helper but not the test that called it.
  void Write(const std::string& text) { ASSERT_TRUE(test::WriteAll(file(), text)); }
  std::string Read() const { return test::ReadAll(file()); }

  // The order matters: root_ is taken from temp_ and layout_ from root_, and members are
  // initialised top to bottom.
  test::TempDir temp_{"device-id"};
  fs::path root_ = temp_.Dir();
  InstallLayout layout_{root_.string()};
};

TEST_F(DeviceIDTest, KeepsAUsableSavedIDAndReplacesTheRest) {
  const std::string id16 = "0123456789abcdef";
  const std::string id20 = "ABCDEFGHIJ0123456789";
  // Length counts after trimming: the id between blanks is 21 bytes in the file but 16 trimmed,
  // the shortest kept. 15 and 129 fall just outside the limits.
  struct Case {
    const char* name;
    std::optional<std::string> saved;  // absent: no file
    std::optional<std::string> kept;   // absent: a fresh id is expected
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"20 characters and a line end", id20 + "\n", id20},
      {"16 characters between blanks", " \t" + id16 + " \r\n", id16},
      {"Unicode spaces around", "\u00a0" + id16 + "\u3000", id16},
      {"any characters count", "id with blanks inside!", "id with blanks inside!"},
      {"128 characters", std::string(128, 'k'), std::string(128, 'k')},
      {"15 characters", id16.substr(0, 15), std::nullopt},
      {"129 characters", std::string(129, 'k'), std::nullopt},
      {"only white space", " \n\n ", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "launcher");
    if (c.saved) Write(*c.saved);

    const auto id = DeviceID(layout_);
    ASSERT_TRUE(id.has_value()) << id.error().text();
    if (c.kept) {
      EXPECT_EQ(*id, *c.kept);
      EXPECT_EQ(Read(), *c.saved);  // left as it was
      continue;
    }
    EXPECT_THAT(*id, MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(Read(), *id);  // no line end
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1)
        << "a temporary file stayed behind";
    // The 32 digits lie within 16 to 128, so the second call must find the first one's id usable.
    const auto again = DeviceID(layout_);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *id);
  }
}

TEST_F(DeviceIDTest, FreshIDsDiffer) {
  const auto first = DeviceID(layout_);
  ASSERT_TRUE(first.has_value());
  fs::remove(file());
  const auto second = DeviceID(layout_);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
}

// Launches started together on a fresh install (threads here, processes in
// the field) hand every player the same id, and none of them fails.
TEST_F(DeviceIDTest, LaunchesStartedTogetherAgreeOnOneID) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(root_ / "launcher");
    // Sized before any thread starts, so no element moves. Each thread writes its own element, and
    // they are read after the joins, so no lock is needed.
    std::vector<Result<std::string>> ids(8, Fail("not run"));
    std::vector<std::thread> launches;
    for (auto& id : ids) launches.emplace_back([&] { id = DeviceID(layout_); });
    for (std::thread& t : launches) t.join();
    for (const auto& id : ids) {
      ASSERT_TRUE(id.has_value()) << id.error().text();
      EXPECT_EQ(*id, Read());
    }
  }
}

// With a plain file in the way no saved id can be read, and DeviceID returns the error from making
// the state folder.
TEST_F(DeviceIDTest, FailsWhenAFreshIDCannotBeSaved) {
  // The state folder cannot be made: a file stands where it would go.
  std::ofstream(root_ / "launcher") << "not a folder";
  const auto id = DeviceID(layout_);
  ASSERT_FALSE(id.has_value());
  EXPECT_THAT(id.error().text(), ::testing::HasSubstr("launcher"));
}

}  // namespace
}  // namespace kvt
