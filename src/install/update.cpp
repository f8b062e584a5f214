// The two entry points of every installer operation: the trust refresh that
// picks the configured component, and the update that installs it when the
// installed version is not the signed one or has lost a file.
#include "base/format.h"
#include "install/assemble.h"
#include "install/installer.h"
#include "platform/fs.h"
#include "store/source.h"

namespace kvt {

Result<Refreshed> Installer::Refresh(const Context& ctx) const {
  reportPhase("refresh", "verifying signed engine metadata");
  Updater updater;
  updater.store = Source.get();
  updater.dir = state();
  updater.anchor = Anchor;
  updater.now = Now;
  TRY_ASSIGN(Trusted trusted, updater.Refresh(ctx));
  const std::string name = Component.empty() ? std::string(kDefaultComponent) : Component;
  const auto& components = trusted.engine.components;
  for (size_t i = 0; i < components.size(); ++i) {
    if (components[i].name == name) return Refreshed{std::move(trusted), i};
  }
  return Fail(Errorf("engine release v%d has no component %q", trusted.engine.version, name));
}

bool Installer::quickCheck(std::string_view dir, const kvt::Component& component) const {
  for (const EngineFile& f : component.files) {
    const auto size = platform::FileSize(abs(std::string(dir) + "/" + f.path));
    if (!size || *size != static_cast<int64_t>(f.size)) return false;
  }
  return true;
}

Result<UpdateResult> Installer::Update(const Context& ctx) const {
  const auto start = std::chrono::steady_clock::now();
  TRY_ASSIGN(const Refreshed refreshed, Refresh(ctx));
  const Engine& engine = refreshed.trusted.engine;
  const kvt::Component& component = refreshed.component();
  UpdateResult result;
  result.Version = engine.version;
  result.BuildID = engine.build_id;
  result.Files = static_cast<int64_t>(component.files.size());
  reportChange([&](StatusRecord& st) {
    st.Version = engine.version;
    st.BuildID = engine.build_id;
  });

  const std::optional<Current> current = ReadCurrent();
  if (current && current->Version == engine.version && quickCheck(current->Dir, component)) {
    result.UpToDate = true;
    result.Duration = std::chrono::steady_clock::now() - start;
    reportPhase("done", Sprintf("engine v%d (%s) is up to date", result.Version, result.BuildID));
    return result;
  }
  TRY(assemble(ctx, component, engine.version, current, result));
  result.Duration = std::chrono::steady_clock::now() - start;
  reportPhase("done", Sprintf("engine v%d (%s) installed: %d files, %d downloaded (%d bytes), %d reused",
                              result.Version, result.BuildID, result.Files, result.Downloaded,
                              result.DownloadedBytes, result.Reused));
  return result;
}

}  // namespace kvt
