#include "store/dir_source.h"

#include "base/format.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/read_limited.h"
#include "store/counting_reader.h"

namespace kvt {

std::string DirSource::StorePath(std::string_view rel_path) const {
  return platform::JoinPath({root, platform::FromSlash(rel_path)});
}

Result<Fetched> DirSource::Fetch(const Context&, std::string_view rel_path, int64_t max_bytes) {
  // Whoever can write to the folder can put a FIFO or a link to a device
  // there: the open must not wait, and no read may go past the limit.
  auto file = platform::File::OpenReadRegular(StorePath(rel_path));
  if (!file) {
    if (Is(file.error(), ErrorKind::kNotFound)) return Fetched{};
    return Fail(std::move(file).error());
  }
  auto data = platform::ReadAtMost(*file, max_bytes);
  if (!data) return Fail(std::move(data).error());
  if (static_cast<int64_t>(data->size()) > max_bytes) {
    return Fail(Errorf("%s exceeds %d bytes", rel_path, max_bytes));
  }
  return Fetched{.found = true, .data = std::move(*data)};
}

Status DirSource::Download(const Context&, std::string_view rel_path, int64_t size,
                           std::string_view dest_path, const Progress& progress, DownloadTap* tap) {
  TRY_ASSIGN(platform::File src, platform::File::OpenReadRegular(StorePath(rel_path)));
  TRY_ASSIGN(platform::File dst, platform::File::OpenWrite(dest_path));
  int64_t have = dst.SeekEnd().value_or(0);
  if (have > size) {
    // Longer than the object, so not a prefix of it: start over. A failure
    // here shows in the caller's hash check of the result.
    (void)dst.Truncate(0);
    (void)dst.Seek(0);
    have = 0;
  }
  TRY(src.Seek(have));
  if (tap) tap->Continue(have);
  FileReader file(src);
  CountingReader counted(file, progress);
  TRY(CopyN(dst, counted, size - have, tap));
  return {};
}

}  // namespace kvt
