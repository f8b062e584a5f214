// Source: how the bootstrapper reads an engine store, whether it is published
// over HTTP(S) (HTTPSource) or lies in a local folder (DirSource). The trust
// refresh reads metadata through Fetch; the installer's workers stream file
// objects through Download.
//
// Implementations hold no mutable state after construction: one Source is
// shared by every download worker and may be called from several threads at
// once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "release/fetcher.h"

namespace kvt {

// Told the byte count of every read from the store as it happens (never 0),
// on the thread that called Download. Several downloads may call one
// callback at once, so it must be safe for concurrent use.
using Progress = std::function<void(int64_t)>;

// Told the bytes of a download as they are written to its file, so that the
// caller can hash (and decode) an object in the same pass that stores it
// instead of reading the finished file back. A tap never fails a download:
// what goes wrong on its side it keeps to itself, for its owner to find
// once the download is done. A download that tells its tap nothing is
// correct too: the tap's owner reads what it was not told from the file.
class DownloadTap {
 public:
  virtual ~DownloadTap() = default;
  // The file now holds `have` bytes, and what is told next follows them.
  // Told at the start of each attempt, before its first Write, and
  // whenever the file was changed other than by the bytes told (emptied to
  // start over); have may be less than what was told before.
  virtual void Continue(int64_t have) = 0;
  // The next bytes of the file, once written to it.
  virtual void Write(std::string_view data) = 0;
};

class Source : public Fetcher {
 public:
  // Makes the local file dest_path hold size bytes of the store file
  // rel_path. A file already at dest_path is taken as the first part of the
  // object and completed, unless it is longer than size, in which case it is
  // emptied first. The content is not checked here: the caller hashes the
  // finished file. A partial destination is never deleted; the next Download
  // to it resumes it. progress may be empty; tap, when given, is told what
  // is written (DownloadTap).
  virtual Status Download(const Context& ctx, std::string_view rel_path, int64_t size,
                          std::string_view dest_path, const Progress& progress,
                          DownloadTap* tap = nullptr) = 0;

  // Where the store file rel_path lies on this machine, when the store is a
  // local folder, so that a caller can read it in place instead of
  // downloading a copy; nullopt for a store reached over the network. The
  // file need not exist.
  virtual std::optional<std::string> LocalPath(std::string_view /*rel_path*/) const {
    return std::nullopt;
  }

  // How many downloads this store serves best at once, for a caller whose
  // user chose no number: over a long line each request waits a round trip
  // before its first byte, so more requests in flight keep the line busy.
  // 0 where more than the caller's own workers would buy nothing (a local
  // folder). Asked after the metadata has been read, when a network store
  // knows what its server speaks.
  virtual int64_t DownloadsAtOnce() const { return 0; }

  // Fetch (from Fetcher): the whole store file at rel_path, found false when
  // the store does not have it, an error for a file longer than max_bytes.
  // Like every call of a Source, it may be made from several threads at once.
  bool FetchesAtOnce() const override { return true; }

  // Fetch for a file the caller can do without, so that a store that
  // serves it slowly costs the caller little: a network store gives it far
  // less time than Fetch would (HTTPSource's optional_grace). Otherwise as
  // Fetch.
  virtual Result<Fetched> FetchOptional(const Context& ctx, std::string_view rel_path,
                                        int64_t max_bytes) {
    return Fetch(ctx, rel_path, max_bytes);
  }

  // Told that what the last Download of rel_path brought did not match its
  // signed hash. A source with other copies of the store to read from
  // (MirrorSource) leaves the copy that served it for another, so that the
  // caller's next try is worth making, and says so; a single store has
  // nothing else to offer.
  virtual bool Distrust(std::string_view /*rel_path*/) { return false; }
};

}  // namespace kvt
