/*
 * Checks DeviceName against one table that mixes device names with near misses that must stay
 * plain file names. "COM10", for example, fails because its tail "10" is not a single digit.
 */
#include "base/device_name.h"

#include <gtest/gtest.h>

#include <string>

namespace kvt {
namespace {

TEST(DeviceNameTest, NamesWindowsTakesForDevices) {
  struct Case {
    std::string name;
    std::string device;  // "" when it is a plain file name
  } cases[] = {
      {"con", "CON"},
      {"Con.txt", "CON"},
      {"nul.tar.gz", "NUL"},
      {"aux .txt", "AUX"},
      {"AUX  .log", "AUX"},
      {"prn ", "PRN"},
      {"aux:stream", "AUX"},
      {"CONIN$", "CONIN$"},
      {"conout$.txt", "CONOUT$"},
      {"com1", "COM1"},
      {"LPT9.log", "LPT9"},
      {"COM\xc2\xb9", "COM\xc2\xb9"},
      {"lpt\xc2\xb2.txt", "LPT\xc2\xb2"},
      {"Com\xc2\xb3 .x", "COM\xc2\xb3"},
      {"COM0", ""},
      {"COM10", ""},
      {"LPT\xc2\xb4", ""},  // an acute accent, no digit
      {"CONSOLE", ""},
      {"CONIN", ""},
      {"conin$x", ""},
      {" aux", ""},
      {"auxiliary.txt", ""},
      {"a.con", ""},
      {"", ""},
      {".aux", ""},
      {"player.exe", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto device = DeviceName(c.name);
    // A device that is found has a non-empty name, so "" can stand for none and one comparison
    // covers both kinds of row.
    EXPECT_EQ(device.value_or(""), c.device);
  }
}

}  // namespace
}  // namespace kvt
