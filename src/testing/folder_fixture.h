// FolderFixture: a test with a fresh temporary folder of its own, for the
// publisher's tests: files written into it, listed with their digests, and
// store folders in it refreshed as the bootstrapper refreshes them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/updater.h"
#include "testing/temp_dir.h"

namespace kvt::test {

class FolderFixture : public ::testing::Test {
 protected:
  std::string Path(std::string_view rel) const { return dir_.Path(rel); }

  // Makes rel hold data, its folders created; fails the test when it cannot.
  void Write(std::string_view rel, std::string_view data);

  // Every file below rel with the SHA-256 of its content, in hex.
  std::map<std::string, std::string> Listing(std::string_view rel) const;

  // The bootstrapper's refresh of store from its root/1.kvtm, keeping its
  // trusted copies in state.
  Result<Trusted> Refresh(std::string_view store, std::string_view state) const;

  TempDir dir_{"kvtstore"};
};

}  // namespace kvt::test
