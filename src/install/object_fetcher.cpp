#include "install/object_fetcher.h"

#include <atomic>
#include <optional>

#include "base/format.h"
#include "install/decode_to.h"
#include "install/object_intake.h"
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

  // A stored object whose signed file is the object itself (same hash and
  // size) needs no decoding: it is only hashed as it comes. Every other
  // object is decoded into its first target as it comes, so nothing is
  // read back once it is in.
  const FetchTarget& head = targets.front();
  const bool object_is_file = head.f->codec == kCodecStored && head.f->hash == first.object_hash &&
                              head.f->size == first.object_size;
  const auto take_in = [&](ObjectIntake& intake) {
    if (!object_is_file) {
      const EngineFile& f = *head.f;
      intake.MakeFile(head.dst, [&f](ByteSink& out) -> Result<std::unique_ptr<EndingSink>> {
        return OpenDecoding(f, out);
      });
    }
  };
  // The targets after the first that share the object, decoded from the
  // checked object at src.
  const auto decode_rest = [&](const std::string& src) -> Status {
    for (const FetchTarget& t : targets.subspan(1)) TRY(DecodeTo(*fs_, src, t.dst, *t.f, t.flush));
    return {};
  };

  int attempts = 2;
  // A folder store's object is a local file already: checked and decoded
  // where it lies, in one read, it needs no copy in the download cache, and
  // its bytes count as transferred all the same. A partial download left by
  // an earlier run, or an object of another size, takes the ordinary way
  // below; an object that fails its check counts as the first of the two
  // attempts. An empty object is left to the ordinary way, whose open
  // refuses what is not a regular file: a FIFO or a device put at its path
  // also reads as 0 bytes long, and reading it in place would wait for ever.
  if (const auto object = source_->LocalPath(ObjectPath(first.object_hash));
      object && first.object_size > 0 && !fs_->FileExists(partial)) {
    if (const auto size = fs_->FileSize(*object); size && *size == static_cast<int64_t>(first.object_size)) {
      const Slots::Hold disk = disk_->Take();
      if (object_is_file) {
        // Decoding it checks it too: its decoded bytes are the object's, so
        // they match the file's hash exactly when the object matches its own.
        const Status st = DecodeTo(*fs_, *object, head.dst, *head.f, head.flush, progress);
        if (st) {
          TRY(decode_rest(*object));
          return transferred->load();
        }
        if (!AsSecurity(st.error())) return Fail(st.error());
      } else {
        ObjectIntake intake(*fs_, *object);
        take_in(intake);
        if (intake.Matches(first.object_size, first.object_hash, progress)) {
          TRY(intake.Commit(*head.f, head.flush, "decoded"));
          TRY(decode_rest(*object));
          return transferred->load();
        }
      }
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
  const auto place_object = [&]() -> Status {
    if (head.flush) {
      TRY_ASSIGN(platform::File f, fs_->OpenWrite(partial));
      TRY(f.Sync());
    }
    TRY(fs_->MakeDirs(platform::DirName(head.dst)));
    if (head.f->exec) TRY(fs_->MarkExecutable(partial));
    if (!fs_->RenameReplace(partial, head.dst)) {
      TRY(DecodeTo(*fs_, partial, head.dst, *head.f, head.flush));
      TRY(decode_rest(partial));
      (void)fs_->RemoveFile(partial);
      return {};
    }
    // The placed file holds the object's bytes, as the partial did.
    return decode_rest(head.dst);
  };

  for (int attempt = 0; attempt < attempts; ++attempt) {
    ObjectIntake intake(*fs_, partial);
    take_in(intake);
    const Status got =
        source_->Download(ctx, ObjectPath(first.object_hash),
                          static_cast<int64_t>(first.object_size), partial, progress, &intake);
    if (!got) return Fail(Wrap(first.path, got.error()));
    const Slots::Hold disk = disk_->Take();
    if (intake.Matches(first.object_size, first.object_hash)) {
      if (object_is_file) {
        TRY(place_object());
      } else {
        TRY(intake.Commit(*head.f, head.flush, "decoded"));
        TRY(decode_rest(partial));
        (void)fs_->RemoveFile(partial);
      }
      return transferred->load();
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

  // The patch is applied as its frames arrive: by the time its last byte
  // is in, so is most of the new file.
  std::optional<Error> why;
  {
    ObjectIntake intake(*fs_, partial);
    Slots* memory = patch_memory_.get();
    platform::FileSystem& fs = *fs_;
    intake.MakeFile(target.dst,
                    [&](ByteSink& out) { return OpenPatching(fs, plan.base, f, out, memory); });
    const auto size = static_cast<int64_t>(plan.file.size);
    if (const Status got =
            source_->Download(ctx, PatchPath(plan.from, f.hash), size, partial, progress, &intake);
        !got) {
      if (Is(got.error(), ErrorKind::kCancelled)) return Fail(Wrap(f.path, got.error()));
      why = got.error();
    } else {
      // Checked and finished before the disk slot is taken: a patch that was
      // not passed on as it came is applied here, and may have to wait for
      // its share of memory, which another patch holds until it has its
      // slot.
      if (!intake.Matches(plan.file.size, plan.file.sha256)) {
        why = Error("the downloaded patch does not match the store's index");
      } else if (const Status applied = intake.Finish(); !applied) {
        why = applied.error();
      } else {
        // The fallback takes a disk slot of its own, after this one is given back.
        const Slots::Hold disk = disk_->Take();
        if (const Status committed = intake.Commit(f, target.flush, "patched"); !committed) {
          why = committed.error();
        }
      }
      (void)fs_->RemoveFile(partial);
      if (!why) return PatchedFetch{transferred->load(), true};
    }
  }  // what the application held (its memory, its half-made file) goes first
  return whole_object(*why);
}

Result<int64_t> ObjectFetcher::FetchFile(const Context& ctx, const std::string& dst, const EngineFile& f) const {
  const FetchTarget target{dst, &f};
  return FetchObject(ctx, std::span<const FetchTarget>(&target, 1));
}

}  // namespace kvt
