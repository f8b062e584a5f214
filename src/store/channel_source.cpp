#include "store/channel_source.h"

#include <mutex>
#include <optional>

#include "release/channel.h"
#include "release/updater.h"

namespace kvt {
namespace {

class ChannelSource final : public Source {
 public:
  ChannelSource(std::shared_ptr<Source> base, std::string channel)
      : base_(std::move(base)), prefix_(ChannelPrefix(channel)) {}

  Result<Fetched> Fetch(const Context& ctx, std::string_view rel_path, int64_t max_bytes) override {
    if (!IsChannelFile(rel_path)) return base_->Fetch(ctx, rel_path, max_bytes);
    TRY_ASSIGN(const std::string prefix, Prefix(ctx));
    return base_->Fetch(ctx, ChannelPath(prefix, rel_path), max_bytes);
  }

  Result<Fetched> FetchOptional(const Context& ctx, std::string_view rel_path,
                                int64_t max_bytes) override {
    if (!IsChannelFile(rel_path)) return base_->FetchOptional(ctx, rel_path, max_bytes);
    TRY_ASSIGN(const std::string prefix, Prefix(ctx));
    return base_->FetchOptional(ctx, ChannelPath(prefix, rel_path), max_bytes);
  }

  // Objects and patch files are shared by every channel.
  Status Download(const Context& ctx, std::string_view rel_path, int64_t size,
                  std::string_view dest_path, const Progress& progress,
                  DownloadTap* tap = nullptr) override {
    return base_->Download(ctx, rel_path, size, dest_path, progress, tap);
  }

  std::optional<std::string> LocalPath(std::string_view rel_path) const override {
    return base_->LocalPath(rel_path);
  }

  int64_t DownloadsAtOnce() const override { return base_->DownloadsAtOnce(); }

  bool Distrust(std::string_view rel_path) override { return base_->Distrust(rel_path); }

 private:
  // The prefix of the channel's own files: asked of the store the first
  // time one is wanted, then kept for the rest of the run. A failed
  // question is asked again next time.
  Result<std::string> Prefix(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (found_) return *found_;
    TRY_ASSIGN(const Fetched probe,
               base_->Fetch(ctx, prefix_ + "timestamp.kvtm", kMaxTimestampFileSize));
    found_ = probe.found ? prefix_ : std::string();
    return *found_;
  }

  std::shared_ptr<Source> base_;
  std::string prefix_;
  std::mutex mu_;
  std::optional<std::string> found_;
};

}  // namespace

std::shared_ptr<Source> MakeChannelSource(std::shared_ptr<Source> base, std::string channel) {
  return std::make_shared<ChannelSource>(std::move(base), std::move(channel));
}

}  // namespace kvt
