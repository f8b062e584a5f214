#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <system_error>

namespace kvt::test {
namespace {

// Test names of parameterised tests hold '/', and any name may be long; the
// folder's name must stay one short path component on every platform.
constexpr size_t kMaxNameChars = 48;

std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "";
  std::string name = info->name();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  }
  if (name.size() > kMaxNameChars) name.resize(kMaxNameChars);
  return name;
}

std::string RandomHex() {
  std::random_device rd;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
  return buf;
}

}  // namespace

TempDir::TempDir(std::string_view tag) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string prefix = "kvt-" + std::string(tag) + "-";
  if (const std::string test = CurrentTestName(); !test.empty()) prefix += test + "-";
  // create_directory reports an existing folder instead of reusing it, so a
  // name that is taken is never shared.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = base / (prefix + RandomHex());
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      dir_ = candidate;
      return;
    }
    if (ec) break;
  }
  ADD_FAILURE() << "cannot make a temporary folder under " << base.string();
}

TempDir::~TempDir() {
  if (dir_.empty()) return;
  std::error_code ec;  // a folder still held open on Windows stays behind
  std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::Path(std::string_view rel) const {
  if (rel.empty()) return dir_.string();
  return (dir_ / rel).string();
}

}  // namespace kvt::test
