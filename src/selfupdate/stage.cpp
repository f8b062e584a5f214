#include "selfupdate/stage.h"

#include "install/file_hash.h"
#include "selfupdate/layout.h"
#include "selfupdate/record.h"

namespace kvt {

Result<bool> StageSelfUpdate(const ObjectFetcher& fetcher, const Context& ctx, const std::string& exe,
                             const Engine& engine) {
  platform::FileSystem& fs = fetcher.fs();
  const Component* component = engine.FindComponent(kBootstrapComponent);
  if (component == nullptr || component->entry.empty()) return false;
  const EngineFile* f = component->Find(component->entry);
  if (f == nullptr) return false;  // the metadata parser refuses such an entry

  const std::string staged = StagedPath(exe);
  // Versions are not compared: any bootstrapper other than the signed one,
  // older or newer (a local build), is replaced by the signed one.
  if (MatchesSigned(exe, *f)) {
    (void)fs.RemoveFile(staged);
    return false;
  }
  if (!MatchesSigned(staged, *f)) {
    TRY(fs.MakeDirs(fetcher.layout().DownloadsDir()));
    const auto fetched = fetcher.FetchFile(ctx, staged, *f);
    if (!fetched) return Fail(fetched.error());
  }
  // The restart starts this file as a program; the store may not have marked
  // it executable. A file that cannot be started must not stay staged.
  if (const Status st = fs.MarkExecutable(staged); !st) {
    (void)fs.RemoveFile(staged);
    return Fail(st.error());
  }
  TRY(RecordSelfUpdate(fs, fetcher.layout(), *f, engine.version));
  return true;
}

}  // namespace kvt
