// DirSource: an engine store that is a local folder. No retries and no range
// logic: a folder either has the file or it does not.
//
// A plain value; safe for concurrent use (it holds only the folder's path).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/source.h"

namespace kvt {

class DirSource final : public Source {
 public:
  DirSource() = default;
  explicit DirSource(std::string root) : root(std::move(root)) {}

  // The path of the store's folder.
  std::string root;

  // Reads root/rel_path whole. A file that does not exist is found false;
  // any other read failure is returned; a file longer than max_bytes fails
  // with "<rel_path> exceeds <max_bytes> bytes" after reading one byte more
  // than that at the most. What is not a regular file (a FIFO, a link to a
  // device) fails at once (File::OpenReadRegular); links to regular files
  // are followed, inside the folder or out. ctx is not consulted.
  Result<Fetched> Fetch(const Context& ctx, std::string_view rel_path, int64_t max_bytes) override;

  // Copies root/rel_path from offset have (the destination's current
  // length, or 0 after emptying a destination longer than size) until size
  // bytes or the source's end. A source shorter than size leaves a short
  // destination without error; one that is not a regular file fails as in
  // Fetch. The destination is not flushed to the
  // device; ctx is not consulted. tap is told where the copy starts and
  // what it copies.
  Status Download(const Context& ctx, std::string_view rel_path, int64_t size,
                  std::string_view dest_path, const Progress& progress,
                  DownloadTap* tap = nullptr) override;

  std::optional<std::string> LocalPath(std::string_view rel_path) const override {
    return StorePath(rel_path);
  }

 private:
  std::string StorePath(std::string_view rel_path) const;
};

}  // namespace kvt
