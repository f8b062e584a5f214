#include "selfupdate/stage.h"

#include "install/fetch.h"
#include "platform/fs.h"
#include "selfupdate/layout.h"
#include "selfupdate/record.h"

namespace kvt {

Result<bool> StageSelfUpdate(const Installer& inst, const Context& ctx, const std::string& exe,
                             const Engine& engine) {
  const Component* component = engine.FindComponent(kBootstrapComponent);
  if (component == nullptr || component->entry.empty()) return false;
  const EngineFile* f = component->Find(component->entry);
  if (f == nullptr) return false;  // the metadata parser refuses such an entry

  const std::string staged = stagedPath(exe);
  // Versions are not compared: any bootstrapper other than the signed one,
  // older or newer (a local build), is replaced by the signed one.
  if (matchesSigned(exe, *f)) {
    (void)platform::RemoveFile(staged);
    return false;
  }
  if (!matchesSigned(staged, *f)) {
    TRY(platform::MakeDirs(inst.abs("cache/downloads")));
    const auto fetched = inst.fetchFile(ctx, staged, *f);
    if (!fetched) return Fail(fetched.error());
  }
  // The restart starts this file as a program; the store may not have marked
  // it executable. A file that cannot be started must not stay staged.
  if (const Status st = platform::MarkExecutable(staged); !st) {
    (void)platform::RemoveFile(staged);
    return Fail(st.error());
  }
  TRY(recordSelfUpdate(inst, *f, engine.version));
  return true;
}

}  // namespace kvt
