// StagingStore: the store as a staged release sees it. A release staged
// for more signatures (publish, promote or revert with -stage) keeps the
// objects and patches it makes in its stage folder, in the pending area
// (kPendingFolder: "pending/objects/...", "pending/patches/...", the
// store's own layout), until kvtstore commit takes them into the store; the
// store itself stays byte for byte as it was, so an abandoned stage leaves
// nothing in it.
//
// Reads find a file in the pending area first and in the store otherwise;
// the local files of a batch Put are taken into the pending area. Nothing
// else is written through it: the signed metadata of a stage goes to the
// stage folder by WriteStage, and a small Put or a PutLast is refused.
// It has no lock of its own (one process works on one stage at a time);
// RemoveLeftovers clears what a staged publish killed part-way left in the
// pending area.
#pragma once

#include <string>
#include <string_view>

#include "publish/store_writer.h"

namespace kvt::publish {

// The pending area's name inside a stage folder.
inline constexpr std::string_view kPendingFolder = "pending";

// Where a stage folder keeps the files that wait for its commit.
std::string PendingFolder(std::string_view stage_dir);

class StagingStore final : public StoreWriter {
 public:
  // store must outlive this; stage_dir is the stage folder (its pending
  // area is made when the first file goes in).
  StagingStore(StoreWriter& store, std::string_view stage_dir);

  const std::string& pending() const { return pending_; }

  std::string Name() const override { return store_.Name(); }
  Result<std::optional<int64_t>> Exists(std::string_view rel) override;
  Result<std::string> Read(std::string_view rel) override;
  Result<std::vector<std::string>> List(std::string_view prefix) override;
  Status Put(std::string_view rel, std::string_view data) override;
  Status Put(std::span<const LocalPut> files) override;
  Status PutLast(std::string_view rel, std::string_view data,
                 const std::optional<std::string>& old) override;
  // The pending file when there is one, else the store's file when the
  // store holds rel in a local folder (read in place), else where rel goes
  // in the pending area.
  std::optional<std::string> LocalPath(std::string_view rel) const override;
  Result<std::unique_ptr<StoreLock>> Lock(const std::function<void()>& on_wait) override;
  Result<int64_t> RemoveLeftovers() override;

 private:
  // The pending file rel, when the pending area holds it.
  std::optional<std::string> Pending(std::string_view rel) const;

  StoreWriter& store_;
  std::string pending_;
};

}  // namespace kvt::publish
