// MirrorSource: one engine store read from several copies of it: the store
// itself and its mirrors (another CDN, a LAN share, a USB stick). Every copy
// holds the same signed files under the same names, and whatever is read is
// checked against signatures and content addresses above this layer, so any
// copy is as good as another to read from; what differs is whether it
// answers.
//
// A request goes to the copy first in line and, when that fails, to the
// next; a copy that failed is passed over for the rest of the run (it is
// not asked again), except the last copy left, which is kept because the run
// has nothing better. A copy that merely lacks a file (not found) is not
// passed over: the next copy is asked for that file. Cancellation and a
// full local disk end a request at once, blaming no copy.
//
// The trust refresh must not mix the answers of two copies (a timestamp
// from one and a snapshot from another could pass together where neither
// copy's own files would), so it does not read through Fetch here: it runs
// wholly against one copy at a time (First, PassOver, Prefer), and the copy
// whose metadata it accepted becomes the one first in line for the run's
// downloads.
//
// Safe for concurrent use, as Source requires: the line of copies is kept
// under a lock; the copies themselves are called without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/source.h"

namespace kvt {

// One copy of the store.
struct Mirror {
  std::string name;  // the text it was given as, which names it in messages
  std::shared_ptr<Source> source;
};

class MirrorSource final : public Source {
 public:
  // Told one human line each time a request leaves a copy for another:
  // "<label>: <error>; trying <label>". Called from any thread that reads.
  using Notice = std::function<void(std::string_view line)>;

  // copies: the store first, then its mirrors in the order given; at least
  // one. The first copy is first in line until Prefer says otherwise.
  explicit MirrorSource(std::vector<Mirror> copies, Notice notice = {});

  // From the copies in line, first to last: the first that has the file.
  // A copy that fails is passed over (unless it is the last one left);
  // "not found" from every copy asked is not found. After failures only,
  // the last copy's error, prefixed with its Label.
  Result<Fetched> Fetch(const Context& ctx, std::string_view rel_path, int64_t max_bytes) override;
  Result<Fetched> FetchOptional(const Context& ctx, std::string_view rel_path,
                                int64_t max_bytes) override;

  // From the copies in line, first to last. The destination is opened
  // first: a local failure there is returned at once. A copy that fails
  // keeps what it wrote, and the next copy resumes the partial file from
  // there (every copy names an object by its content). A copy that lacks
  // the file (not found), or whose file ended short of size (a folder with
  // a truncated copy), hands the request on without being passed over;
  // when no later copy completes a short file, it is returned as it is, for
  // the caller's hash check, as a single store would. The error, when every
  // copy asked failed, is the last copy's, prefixed with its Label.
  Status Download(const Context& ctx, std::string_view rel_path, int64_t size,
                  std::string_view dest_path, const Progress& progress,
                  DownloadTap* tap = nullptr) override;

  // Those of the copy first in line.
  std::optional<std::string> LocalPath(std::string_view rel_path) const override;
  int64_t DownloadsAtOnce() const override;

  // Passes over the copy that served rel_path whole in its last Download,
  // when another copy is left in line, and says whether it did.
  bool Distrust(std::string_view rel_path) override;

  // The copies, in the order given.
  size_t count() const { return copies_.size(); }
  const Mirror& copy(size_t i) const { return copies_[i]; }
  // "store NAME" for the first copy, "mirror NAME" for the others.
  std::string Label(size_t i) const { return LabelOf(i, copies_[i].name); }
  // The label of copy i when its name is name.
  static std::string LabelOf(size_t i, std::string_view name);

  // The copy first in line: the preferred one unless it was passed over,
  // else the first copy in the order given that was not.
  size_t First() const;
  // Makes copy i the one first in line (while it is not passed over).
  void Prefer(size_t i);
  // Passes copy i over for the rest of the run and returns the copy first
  // in line after it; nullopt, with nothing changed, when i is the only copy
  // not passed over.
  std::optional<size_t> PassOver(size_t i);
  bool PassedOver(size_t i) const;

 private:
  // The copies not passed over, the one first in line first.
  std::vector<size_t> Line() const;
  // Fetch or FetchOptional from the copies in line.
  Result<Fetched> FetchFrom(const Context& ctx, std::string_view rel_path, int64_t max_bytes,
                            bool optional);
  // Passes copy i over unless it is already, or is the only copy left;
  // true when this call did it.
  bool MarkPassedOver(size_t i);
  // The position in line after k of the next copy not passed over.
  std::optional<size_t> NextIn(const std::vector<size_t>& line, size_t k) const;
  // The copy at position k of line failed with err: passed over (unless it
  // is the last copy left) and whoever watches told where the request goes
  // next. Returns the position in line of the next copy to ask, or nullopt
  // when none is left there.
  std::optional<size_t> HandOn(const std::vector<size_t>& line, size_t k, const Error& err);
  // Remembers (or forgets) that copy i served rel_path whole.
  void Served(std::string_view rel_path, std::optional<size_t> i);

  std::vector<Mirror> copies_;
  Notice notice_;
  mutable std::mutex mu_;  // guards the members below
  size_t preferred_ = 0;
  std::vector<bool> passed_over_;
  // Which copy served each file downloaded whole, for Distrust, which is
  // asked right after the download when at all. Cleared when it grows past
  // kMaxServed: a lost entry costs only that one file's failover.
  static constexpr size_t kMaxServed = 4096;
  std::map<std::string, size_t, std::less<>> served_;
};

}  // namespace kvt
