// TempDir: a fresh, empty folder under the system's temporary folder,
// removed with everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kvt::test {

class TempDir {
 public:
  // The folder's name carries tag and the running test's name, so that a
  // folder left behind by a killed run says where it came from; a random
  // part keeps parallel runs, other build folders and repeated tests apart.
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  // rel (with '/' separators) below the folder, as a string for the APIs
  // that take one; the folder itself for "".
  std::string Path(std::string_view rel = "") const;

 private:
  std::filesystem::path dir_;
};

}  // namespace kvt::test
