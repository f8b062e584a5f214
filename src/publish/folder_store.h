// FolderStore: an engine store in a local folder, the StoreWriter kvtstore
// writes by default. Each Put goes through a temporary file beside its
// place and a rename (WriteAtomic), flushed to stable storage, so a store
// cut short by a crash or a full disk holds whole files only. Its lock is a
// file lock on kStoreLockFile in the folder, which the system releases when
// the process ends however it ends, so a killed publisher never leaves the
// store locked. A folder without root/1.kvtm is not locked.
#pragma once

#include <string>
#include <string_view>

#include "publish/store_writer.h"

namespace kvt::publish {

inline constexpr const char* kStoreLockFile = ".kvtstore.lock";

class FolderStore final : public StoreWriter {
 public:
  explicit FolderStore(std::string folder) : folder_(std::move(folder)) {}

  std::string Name() const override { return folder_; }
  Result<std::optional<int64_t>> Exists(std::string_view rel) override;
  Result<std::string> Read(std::string_view rel) override;
  Result<std::vector<std::string>> List(std::string_view prefix) override;
  Result<std::vector<StoreFile>> ListFiles(std::string_view prefix) override;
  Status Put(std::string_view rel, std::string_view data) override;
  Status Put(std::span<const LocalPut> files) override;
  Status PutLast(std::string_view rel, std::string_view data,
                 const std::optional<std::string>& old) override;
  std::optional<std::string> LocalPath(std::string_view rel) const override;
  Result<std::unique_ptr<StoreLock>> Lock(const std::function<void()>& on_wait) override;
  Result<int64_t> RemoveLeftovers() override;

 private:
  std::string folder_;
};

// folder joined with a store path (forward slashes).
std::string StorePath(std::string_view folder, std::string_view rel);

}  // namespace kvt::publish
