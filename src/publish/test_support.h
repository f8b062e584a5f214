// Helpers shared by the publisher's tests: a temporary folder per test,
// file listings with hashes, and the bootstrapper's refresh over a store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "release/content_address.h"
#include "release/dir_fetcher.h"
#include "release/updater.h"

namespace kvt::publish_testing {

namespace fs = std::filesystem;

// The error's text, or "" for a success, so a test that expects a failure
// never touches the error of a value.
template <typename T>
std::string ErrorText(const Result<T>& r) {
  return r ? "" : r.error().text();
}

// A fresh folder for the running test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes32 r{};
    RandomBytes(std::span(r).first(6));
    dir_ = fs::temp_directory_path() /
           ("kvtstore-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            Hex(r).substr(0, 12));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(std::string_view rel) const { return (dir_ / rel).string(); }

  void Write(std::string_view rel, std::string_view data) {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(platform::WriteFileDurably(p.string(), data, 0644).has_value());
  }

  // Every file below rel with the SHA-256 of its content.
  std::map<std::string, std::string> Listing(std::string_view rel) const {
    std::map<std::string, std::string> out;
    const fs::path root = dir_ / rel;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      out[fs::relative(e.path(), root).generic_string()] =
          Hex(Sha256Sum(platform::ReadFile(e.path().string()).value_or("")));
    }
    return out;
  }

  // The bootstrapper's refresh of store from its root/1.kvtm, keeping its
  // trusted copies in state.
  Result<Trusted> Refresh(std::string_view store, std::string_view state) const {
    dirFetcher folder(Path(store));
    Updater u;
    u.store = &folder;
    u.dir = Path(state);
    u.anchor = platform::ReadFile(Path(std::string(store) + "/root/1.kvtm")).value_or("");
    return u.Refresh(Context());
  }

  fs::path dir_;
};

}  // namespace kvt::publish_testing
