#include "install/object_fetcher.h"

#include <atomic>

#include "base/format.h"
#include "install/decode_to.h"
#include "install/file_hash.h"
#include "platform/path.h"
#include "release/content_address.h"
#include "status/reporter.h"
#include "status/status_record.h"
#include "store/source.h"

namespace kvt {

ObjectFetcher::ObjectFetcher(InstallLayout layout, std::shared_ptr<Source> source, Reporter* report,
                             platform::FileSystem& fs, int64_t disk_workers)
    : layout_(std::move(layout)),
      source_(std::move(source)),
      disk_(std::make_shared<Slots>(disk_workers)),
      report_(report),
      fs_(&fs) {}

Result<int64_t> ObjectFetcher::FetchObject(const Context& ctx, std::span<const FetchTarget> targets) const {
  const EngineFile& first = *targets.front().f;
  const std::string partial = layout_.DownloadPart(first.object_hash);
  auto transferred = std::make_shared<std::atomic<int64_t>>(0);
  Reporter* report = report_;
  const Progress progress = [report, transferred](int64_t n) {
    transferred->fetch_add(n);
    if (report) report->AddBytes(n);
  };

  // Checks the object file src against the signed object hash and size and
  // decodes it into every target: true once all are in place, false when
  // the object does not match. A stored object whose signed file is the
  // object itself (same hash and size) is checked by decoding it, in one
  // read instead of two: the decoded bytes are the object's, so they match
  // the file's hash exactly when the object matches its own.
  const FetchTarget& head = targets.front();
  const bool object_is_file = head.f->codec == kCodecStored && head.f->hash == first.object_hash &&
                              head.f->size == first.object_size;
  const auto check_and_decode = [&](const std::string& src, const Progress& reading) -> Result<bool> {
    if (object_is_file) {
      if (const Status st = DecodeTo(*fs_, src, head.dst, *head.f, head.flush, reading); !st) {
        if (AsSecurity(st.error())) return false;
        return Fail(st.error());
      }
      for (const FetchTarget& t : targets.subspan(1)) TRY(DecodeTo(*fs_, src, t.dst, *t.f, t.flush));
      return true;
    }
    const auto h = HashFile(*fs_, src, reading);
    if (!h || h->digest != first.object_hash || h->size != static_cast<int64_t>(first.object_size)) {
      return false;
    }
    for (const FetchTarget& t : targets) TRY(DecodeTo(*fs_, src, t.dst, *t.f, t.flush));
    return true;
  };

  int attempts = 2;
  // A folder store's object is a local file already: checked and decoded
  // where it lies, it needs no copy in the download cache, and its bytes
  // count as transferred all the same. A partial download left by an earlier
  // run, or an object of another size, takes the ordinary way below; an
  // object that fails its check counts as the first of the two attempts.
  // An empty object is left to the ordinary way, whose open refuses what
  // is not a regular file: a FIFO or a device put at its path also reads as
  // 0 bytes long, and reading it in place would wait for ever.
  if (const auto object = source_->LocalPath(ObjectPath(first.object_hash));
      object && first.object_size > 0 && !fs_->FileExists(partial)) {
    if (const auto size = fs_->FileSize(*object); size && *size == static_cast<int64_t>(first.object_size)) {
      const Slots::Hold disk = disk_->Take();
      TRY_ASSIGN(const bool done, check_and_decode(*object, progress));
      if (done) return transferred->load();
      attempts = 1;
    }
  }
  // A downloaded object that is the signed file itself becomes the file:
  // once it hashes as signed it is renamed into place instead of being
  // copied beside its destination and deleted, which for a release of many
  // files, or of large incompressible ones, halves what is written. Where
  // the rename cannot be done (another file system), it is decoded as
  // usual. Either way only a file that matched its signed hash gets its
  // name.
  const auto check_and_move = [&]() -> Result<bool> {
    const auto h = HashFile(*fs_, partial, nullptr);
    if (!h || h->digest != first.object_hash || h->size != static_cast<int64_t>(first.object_size)) {
      return false;
    }
    if (head.flush) {
      TRY_ASSIGN(platform::File f, fs_->OpenWrite(partial));
      TRY(f.Sync());
    }
    TRY(fs_->MakeDirs(platform::DirName(head.dst)));
    if (head.f->exec) TRY(fs_->MarkExecutable(partial));
    if (!fs_->RenameReplace(partial, head.dst)) {
      TRY_ASSIGN(const bool done, check_and_decode(partial, nullptr));
      if (done) (void)fs_->RemoveFile(partial);
      return done;
    }
    // The placed file holds the object's bytes, as the partial did.
    for (const FetchTarget& t : targets.subspan(1)) TRY(DecodeTo(*fs_, head.dst, t.dst, *t.f, t.flush));
    return true;
  };

  for (int attempt = 0; attempt < attempts; ++attempt) {
    const Status got = source_->Download(ctx, ObjectPath(first.object_hash),
                                         static_cast<int64_t>(first.object_size), partial, progress);
    if (!got) return Fail(Wrap(first.path, got.error()));
    const Slots::Hold disk = disk_->Take();
    if (object_is_file) {
      TRY_ASSIGN(const bool done, check_and_move());
      if (done) return transferred->load();
    } else {
      TRY_ASSIGN(const bool done, check_and_decode(partial, nullptr));
      if (done) {
        (void)fs_->RemoveFile(partial);
        return transferred->load();
      }
    }
    // Start the next attempt from nothing: the partial bytes are wrong.
    (void)fs_->RemoveFile(partial);
    // A store read from several copies leaves the copy that served them
    // for another, which earns an attempt of its own.
    if (source_->Distrust(ObjectPath(first.object_hash))) ++attempts;
  }
  return Fail(SecErr(Failure::kHashMismatch, "%s: downloaded object does not match the signed hash",
                     first.path));
}

Result<PatchedFetch> ObjectFetcher::FetchPatched(const Context& ctx, const FetchTarget& target,
                                                 const PatchPlan& plan) const {
  const EngineFile& f = *target.f;
  const std::string partial = layout_.DownloadPatchPart(plan.file.sha256);
  auto transferred = std::make_shared<std::atomic<int64_t>>(0);
  Reporter* report = report_;
  const Progress progress = [report, transferred](int64_t n) {
    transferred->fetch_add(n);
    if (report) report->AddBytes(n);
  };
  const auto whole_object = [&](const Error& why) -> Result<PatchedFetch> {
    if (report_) {
      report_->Notice(Sprintf("%s: patch not used (%s); downloading the whole file", f.path, why.text()));
      // The run now moves the object's bytes as well as the patch's.
      report_->Update([&](StatusRecord& st) { st.bytes_total += static_cast<int64_t>(f.object_size); },
                      false);
    }
    TRY_ASSIGN(const int64_t n, FetchObject(ctx, std::span<const FetchTarget>(&target, 1)));
    return PatchedFetch{transferred->load() + n, false};
  };

  const auto size = static_cast<int64_t>(plan.file.size);
  if (const Status got = source_->Download(ctx, PatchPath(plan.from, f.hash), size, partial, progress); !got) {
    if (Is(got.error(), ErrorKind::kCancelled)) return Fail(Wrap(f.path, got.error()));
    return whole_object(got.error());
  }
  // The fallback takes a disk slot of its own, after this one is given back.
  Slots::Hold disk = disk_->Take();
  const auto h = HashFile(*fs_, partial, nullptr);
  if (!h || h->digest != plan.file.sha256 || h->size != size) {
    (void)fs_->RemoveFile(partial);
    disk.Release();
    return whole_object(Error("the downloaded patch does not match the store's index"));
  }
  const Status applied = PatchTo(*fs_, partial, plan.base, target.dst, f, target.flush, patch_memory_.get());
  (void)fs_->RemoveFile(partial);
  disk.Release();
  if (!applied) return whole_object(applied.error());
  return PatchedFetch{transferred->load(), true};
}

Result<int64_t> ObjectFetcher::FetchFile(const Context& ctx, const std::string& dst, const EngineFile& f) const {
  const FetchTarget target{dst, &f};
  return FetchObject(ctx, std::span<const FetchTarget>(&target, 1));
}

}  // namespace kvt
