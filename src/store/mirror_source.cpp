#include "store/mirror_source.h"

#include "base/format.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace kvt {
namespace {

// Failures that no other copy would mend: the user's interrupt (or the end
// of the operation the request belonged to) and a local disk without room.
bool EndsRequest(const Context& ctx, const Error& err) {
  return ctx.Cancelled() || Is(err, ErrorKind::kCancelled) || Is(err, ErrorKind::kDiskFull);
}

}  // namespace

MirrorSource::MirrorSource(std::vector<Mirror> copies, Notice notice)
    : copies_(std::move(copies)), notice_(std::move(notice)), passed_over_(copies_.size(), false) {}

std::string MirrorSource::LabelOf(size_t i, std::string_view name) {
  return (i == 0 ? "store " : "mirror ") + std::string(name);
}

std::vector<size_t> MirrorSource::Line() const {
  std::lock_guard lock(mu_);
  std::vector<size_t> line;
  if (!passed_over_[preferred_]) line.push_back(preferred_);
  for (size_t i = 0; i < copies_.size(); ++i) {
    if (i != preferred_ && !passed_over_[i]) line.push_back(i);
  }
  return line;
}

size_t MirrorSource::First() const { return Line().front(); }

void MirrorSource::Prefer(size_t i) {
  std::lock_guard lock(mu_);
  preferred_ = i;
}

bool MirrorSource::MarkPassedOver(size_t i) {
  std::lock_guard lock(mu_);
  if (passed_over_[i]) return false;
  for (size_t k = 0; k < copies_.size(); ++k) {
    if (k != i && !passed_over_[k]) {
      passed_over_[i] = true;
      return true;
    }
  }
  return false;
}

std::optional<size_t> MirrorSource::PassOver(size_t i) {
  if (!MarkPassedOver(i) && !PassedOver(i)) return std::nullopt;
  return First();
}

bool MirrorSource::PassedOver(size_t i) const {
  std::lock_guard lock(mu_);
  return passed_over_[i];
}

std::optional<size_t> MirrorSource::NextIn(const std::vector<size_t>& line, size_t k) const {
  for (size_t n = k + 1; n < line.size(); ++n) {
    if (!PassedOver(line[n])) return n;
  }
  return std::nullopt;
}

std::optional<size_t> MirrorSource::HandOn(const std::vector<size_t>& line, size_t k,
                                           const Error& err) {
  // Another request may have passed this copy over already, and told so.
  const bool fresh = MarkPassedOver(line[k]);
  const std::optional<size_t> next = NextIn(line, k);
  if (next && fresh && notice_) {
    notice_(Sprintf("%s: %s; trying %s", Label(line[k]), err.text(), Label(line[*next])));
  }
  return next;
}

void MirrorSource::Served(std::string_view rel_path, std::optional<size_t> i) {
  std::lock_guard lock(mu_);
  if (!i) {
    if (const auto it = served_.find(rel_path); it != served_.end()) served_.erase(it);
    return;
  }
  if (served_.size() >= kMaxServed) served_.clear();
  served_.insert_or_assign(std::string(rel_path), *i);
}

Result<Fetched> MirrorSource::Fetch(const Context& ctx, std::string_view rel_path,
                                    int64_t max_bytes) {
  return FetchFrom(ctx, rel_path, max_bytes, false);
}

Result<Fetched> MirrorSource::FetchOptional(const Context& ctx, std::string_view rel_path,
                                            int64_t max_bytes) {
  return FetchFrom(ctx, rel_path, max_bytes, true);
}

Result<Fetched> MirrorSource::FetchFrom(const Context& ctx, std::string_view rel_path,
                                        int64_t max_bytes, bool optional) {
  bool missing = false;
  const std::vector<size_t> line = Line();
  for (size_t k = 0; k < line.size();) {
    const size_t i = line[k];
    Source& copy = *copies_[i].source;
    auto got = optional ? copy.FetchOptional(ctx, rel_path, max_bytes)
                        : copy.Fetch(ctx, rel_path, max_bytes);
    if (got && got->found) return got;
    if (got) {
      missing = true;
      const std::optional<size_t> next = NextIn(line, k);
      if (!next) break;
      k = *next;
      continue;
    }
    if (EndsRequest(ctx, got.error())) return got;
    const std::optional<size_t> next = HandOn(line, k, got.error());
    if (!next) {
      // The answer is "not found" when a copy gave it, and then this
      // failure is told here; else it is the request's own failure.
      if (!missing) return Fail(Wrap(Label(i), got.error()));
      if (notice_) notice_(Sprintf("%s: %s", Label(i), got.error().text()));
      break;
    }
    k = *next;
  }
  return Fetched{};
}

Status MirrorSource::Download(const Context& ctx, std::string_view rel_path, int64_t size,
                              std::string_view dest_path, const Progress& progress,
                              DownloadTap* tap) {
  // A destination that cannot be opened is the same for every copy.
  {
    TRY_ASSIGN(platform::File dest, platform::File::OpenWrite(dest_path));
    TRY(dest.SeekEnd());
  }
  std::optional<Error> last;
  bool short_copy = false;
  const std::vector<size_t> line = Line();
  for (std::optional<size_t> k = 0; k;) {
    const size_t i = line[*k];
    // Only a copy that brought the whole file can be told it was wrong.
    const auto before = platform::FileSize(dest_path);
    const bool whole = !before || *before == 0 || *before > size;
    const Status got = copies_[i].source->Download(ctx, rel_path, size, dest_path, progress, tap);
    if (got) {
      // A folder copy whose file is short of the object ends without an
      // error, and the caller's hash check would fail it; a later copy may
      // have the rest. The last copy's short file is the caller's to judge.
      const auto now = platform::FileSize(dest_path);
      const std::optional<size_t> next = NextIn(line, *k);
      if (next && now && *now < size) {
        short_copy = true;
        k = next;
        continue;
      }
      Served(rel_path, whole ? std::optional<size_t>(i) : std::nullopt);
      return {};
    }
    if (EndsRequest(ctx, got.error())) return got;
    last = Wrap(Label(i), got.error());
    // A copy without the file is still good for other files.
    k = Is(got.error(), ErrorKind::kNotFound) ? NextIn(line, *k) : HandOn(line, *k, got.error());
  }
  // What a short copy left is what a single store of it would have given:
  // the caller's hash check judges it.
  if (short_copy) return {};
  return Fail(*last);
}

std::optional<std::string> MirrorSource::LocalPath(std::string_view rel_path) const {
  return copies_[First()].source->LocalPath(rel_path);
}

int64_t MirrorSource::DownloadsAtOnce() const { return copies_[First()].source->DownloadsAtOnce(); }

bool MirrorSource::Distrust(std::string_view rel_path) {
  std::optional<size_t> by;
  {
    std::lock_guard lock(mu_);
    if (const auto it = served_.find(rel_path); it != served_.end()) {
      by = it->second;
      served_.erase(it);
    }
  }
  if (!by) return false;
  // Passed over already by another request: the next try goes elsewhere.
  if (PassedOver(*by)) return true;
  if (!MarkPassedOver(*by)) return false;
  if (notice_) {
    notice_(Sprintf("%s: %s does not match its signed hash; trying %s", Label(*by), rel_path,
                    Label(First())));
  }
  return true;
}

}  // namespace kvt
