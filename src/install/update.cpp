// The two entry points of every installer operation: the trust refresh that
// picks the configured component, and the update that installs it when the
// installed version is not the signed one or has lost a file.
#include <algorithm>
#include <atomic>
#include <span>
#include <vector>

#include "base/format.h"
#include "base/worker_pool.h"
#include "install/in_order_pool.h"
#include "install/installer.h"
#include "status/reporter.h"
#include "store/source.h"

namespace kvt {

Error Installer::ExplainAnchorMismatch(const Context& ctx, const Error& err) const {
  // Signatures that no key of the anchor made most often mean an anchor of
  // another store (or of an earlier store at the same address): the store's
  // own first root then differs from it, which names the cause plainly.
  const auto security = AsSecurity(err);
  if (!security || security->kind != Failure::kBadSignature || !settings_.source) return err;
  const auto first_root = settings_.source->Fetch(ctx, "root/1.kvtm", kMaxRootFileSize);
  if (!first_root || !first_root->found || first_root->data == settings_.anchor) return err;
  return Wrap("the trust anchor does not belong to this store (its root/1.kvtm differs)", err);
}

Result<Refreshed> Installer::Refresh(const Context& ctx) const {
  ReportPhase("refresh", "verifying signed engine metadata");
  Updater updater;
  updater.store = settings_.source.get();
  updater.dir = layout_.StateDir();
  updater.anchor = settings_.anchor;
  updater.now = settings_.now;
  updater.accepted = settings_.accepted_engine.get();
  auto refreshed = updater.Refresh(ctx);
  if (!refreshed) return Fail(ExplainAnchorMismatch(ctx, refreshed.error()));
  Trusted trusted = std::move(*refreshed);
  const std::string name = settings_.component.empty() ? std::string(kDefaultComponent) : settings_.component;
  const auto& components = trusted.engine.components;
  for (size_t i = 0; i < components.size(); ++i) {
    if (components[i].name == name) return Refreshed{std::move(trusted), i};
  }
  return Fail(Errorf("engine release v%d has no component %q", trusted.engine.version, name));
}

bool Installer::QuickCheck(std::string_view dir, const Component& component) const {
  const std::span<const EngineFile> files = component.files;
  const std::string version_dir = layout_.Path(dir);
  std::atomic<bool> all_match{true};
  const auto check = [&](std::span<const EngineFile> part) {
    std::vector<std::string_view> paths;
    paths.reserve(part.size());
    for (const EngineFile& f : part) paths.emplace_back(f.path);
    const std::vector<int64_t> sizes = fs_->FileSizes(version_dir, paths);
    for (size_t i = 0; i < part.size(); ++i) {
      if (sizes[i] < 0 || sizes[i] != static_cast<int64_t>(part[i].size)) {
        all_match = false;
        return;
      }
    }
  };
  // One size query per file is the whole cost of an up-to-date update of a
  // large release; the queries of consecutive slices run side by side.
  constexpr size_t kMinFilesPerWorker = 512;
  const size_t workers = std::min(HashWorkers(), files.size() / kMinFilesPerWorker);
  if (workers < 2) {
    check(files);
    return all_match;
  }
  const size_t per = (files.size() + workers - 1) / workers;
  const size_t slices = (files.size() + per - 1) / per;
  const auto check_slice = [&](size_t i) -> Status {
    check(files.subspan(i * per, std::min(per, files.size() - i * per)));
    return {};
  };
  // Checking a slice never fails, so neither does the pool.
  (void)ForEachIndex(Context(), slices, static_cast<int64_t>(slices), check_slice);
  return all_match;
}

Result<UpdateResult> Installer::Update(const Context& ctx) const {
  const auto start = std::chrono::steady_clock::now();
  TRY_ASSIGN(Refreshed refreshed, Refresh(ctx));
  return UpdateFrom(ctx, std::move(refreshed), start);
}

Result<UpdateResult> Installer::UpdateFrom(const Context& ctx, Refreshed refreshed,
                                           std::chrono::steady_clock::time_point start) const {
  // Once this update is done with the engine targets, the refresh that
  // follows it (before a self-update is staged) finds them here instead of
  // checking and parsing them again.
  struct KeepForNextRefresh {
    Refreshed& refreshed;
    AcceptedEngine& accepted;
    ~KeepForNextRefresh() {
      Trusted& t = refreshed.trusted;
      accepted.Keep(t.snapshot.targets.hash, t.root, std::move(t.engine));
    }
  } keep{refreshed, *settings_.accepted_engine};
  const Engine& engine = refreshed.trusted.engine;
  const Component& component = refreshed.component();
  UpdateResult result;
  result.version = engine.version;
  result.build_id = engine.build_id;
  result.files = static_cast<int64_t>(component.files.size());
  ReportChange([&](StatusRecord& st) {
    st.version = engine.version;
    st.build_id = engine.build_id;
  });

  const std::optional<Current> current = ReadCurrent();
  if (current && current->version == engine.version && QuickCheck(current->dir, component)) {
    result.up_to_date = true;
    result.duration = std::chrono::steady_clock::now() - start;
    ReportPhase("done", Sprintf("engine v%d (%s) is up to date", result.version, result.build_id));
    return result;
  }
  TRY(Assemble(ctx, component, engine.version, engine.build_id, current, result));
  result.duration = std::chrono::steady_clock::now() - start;
  const std::string patched =
      result.patched > 0 ? Sprintf("; %d of them as patches", result.patched) : std::string();
  ReportPhase("done", Sprintf("engine v%d (%s) installed: %d files, %d downloaded (%d bytes%s), %d reused",
                              result.version, result.build_id, result.files, result.downloaded,
                              result.downloaded_bytes, patched, result.reused));
  return result;
}

}  // namespace kvt
