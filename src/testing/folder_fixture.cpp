/*
 * Ties the temporary folder to the file helpers, SHA-256 and the store refresh, turning names
 * relative to the folder into full paths.
 */
#include "testing/folder_fixture.h"

#include "crypto/sha256.h"
#include "release/content_address.h"
#include "testing/files.h"
#include "testing/store_refresh.h"

namespace kvt::test {

void FolderFixture::Write(std::string_view rel, std::string_view data) {
  // ASSERT_TRUE returns from this method only, so the calling test runs on after a failure unless
  // it checks for one.
  ASSERT_TRUE(WriteAll(dir_.Dir() / rel, data)) << Path(rel);
}

std::map<std::string, std::string> FolderFixture::Listing(std::string_view rel) const {
  std::map<std::string, std::string> out;
  const std::filesystem::path root = dir_.Dir() / rel;
  for (const std::string& file : ListFiles(root)) {
    out[file] = Hex(Sha256Sum(ReadAll(root / file)));
  }
  return out;
}

Result<Trusted> FolderFixture::Refresh(std::string_view store, std::string_view state) const {
  return RefreshStoreFolder(Path(store), Path(state),
                            ReadAll(dir_.Dir() / store / "root/1.kvtm"));
}

}  // namespace kvt::test
