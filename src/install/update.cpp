// The two entry points of every installer operation: the trust refresh that
// picks the release to work with (the newest signed one unless a hold or a
// staged rollout keeps another) and the configured component in it, and the
// update that installs it when the installed version is not that one or has
// lost a file.
#include <algorithm>
#include <atomic>
#include <span>
#include <vector>

#include "base/format.h"
#include "base/worker_pool.h"
#include "install/device_id.h"
#include "install/hold.h"
#include "install/in_order_pool.h"
#include "install/installer.h"
#include "install/kept_engine.h"
#include "release/rollout.h"
#include "release/rollout_check.h"
#include "status/reporter.h"
#include "store/source.h"

namespace kvt {

Error Installer::ExplainAnchorMismatch(const Context& ctx, Source& store, const Error& err) const {
  // Signatures that no key of the anchor made most often mean an anchor of
  // another store (or of an earlier store at the same address): the store's
  // own first root then differs from it, which names the cause plainly.
  const auto security = AsSecurity(err);
  if (!security || security->kind != Failure::kBadSignature) return err;
  const auto first_root = store.Fetch(ctx, "root/1.kvtm", kMaxRootFileSize);
  if (!first_root || !first_root->found || first_root->data == settings_.anchor) return err;
  return Wrap("the trust anchor does not belong to this store (its root/1.kvtm differs)", err);
}

std::string Installer::RefreshDir() const {
  return settings_.channel.empty() ? layout_.StateDir() : layout_.ChannelStateDir(settings_.channel);
}

Result<Refreshed> Installer::RefreshFrom(const Context& ctx, Source& store) const {
  Updater updater;
  updater.store = &store;
  updater.dir = RefreshDir();
  updater.anchor = settings_.anchor;
  updater.now = settings_.now;
  updater.accepted = settings_.accepted_engine.get();
  updater.channel = settings_.channel;
  auto trusted = updater.Refresh(ctx);
  if (!trusted) return Fail(ExplainAnchorMismatch(ctx, store, trusted.error()));
  Refreshed refreshed;
  refreshed.trusted = std::move(*trusted);
  TRY(ChooseRelease(ctx, store, refreshed));
  return refreshed;
}

Result<Refreshed> Installer::Refresh(const Context& ctx) const {
  ReportPhase("refresh", "verifying signed engine metadata");
  TRY_ASSIGN(Refreshed refreshed, RefreshTrusted(ctx));
  const std::optional<HeldBack>& held = refreshed.held_back;
  ReportChange([&](StatusRecord& st) {
    st.channel = settings_.channel;
    st.held_back = held ? held->by : std::string();
    st.held_version = held ? held->version : 0;
    st.rollout_share = held && held->by == kHeldByRollout ? ShareText(held->share) : std::string();
  });
  const std::string name = settings_.component.empty() ? std::string(kDefaultComponent) : settings_.component;
  const Engine& engine = refreshed.engine();
  for (size_t i = 0; i < engine.components.size(); ++i) {
    if (engine.components[i].name == name) {
      refreshed.component_index = i;
      return refreshed;
    }
  }
  return Fail(Errorf("engine release v%d has no component %q", engine.version, name));
}

bool Installer::ApplyHold(Refreshed& refreshed, const std::optional<Current>& current) const {
  const std::optional<Hold> hold = ReadHold(*fs_, layout_);
  if (!hold || hold->channel != settings_.channel) return false;
  const uint32_t newest = refreshed.trusted.engine.version;
  if (newest > hold->version) {
    // A release newer than the one rolled back from is what the hold waited
    // for. Should the file stay, the next refresh ends it again.
    (void)RemoveHold(*fs_, layout_);
    return false;
  }
  if (!current || current->version == newest) return false;
  std::optional<Engine> kept = LoadKeptEngine(*fs_, layout_, current->dir);
  if (!kept || kept->version != current->version) {
    if (settings_.report) {
      settings_.report->Notice(Sprintf("engine v%d is held, but its signed metadata is not kept: taking v%d",
                                       current->version, newest));
    }
    return false;
  }
  refreshed.instead = std::move(*kept);
  refreshed.held_back = HeldBack{.by = std::string(kHeldByHold), .version = newest, .left = hold->version};
  return true;
}

Status Installer::ChooseRelease(const Context& ctx, Source& store, Refreshed& refreshed) const {
  const std::optional<Current> current = ReadCurrent();
  if (ApplyHold(refreshed, current)) return {};
  const Engine& newest = refreshed.trusted.engine;
  // Only a release that says so is governed: its engine targets are signed,
  // so a store that withholds the rollout file cannot push anyone past it.
  if (newest.FindComponent(kRolloutMarker) == nullptr) return {};
  // An install that took the release before its share was narrowed (or the
  // rollout halted) stays on it rather than going back.
  if (current && current->version == newest.version && current->channel == settings_.channel) return {};
  TRY_ASSIGN(const std::string device_id, DeviceID(layout_));
  const RolloutCheck check{.store = &store, .dir = RefreshDir(), .now = settings_.now};
  TRY_ASSIGN(RolloutDecision decision, check.Decide(ctx, refreshed.trusted, device_id));
  if (!decision.governed || decision.in_share || !decision.fallback) return {};
  refreshed.held_back = HeldBack{.by = std::string(kHeldByRollout), .version = newest.version, .share = decision.share};
  refreshed.instead = std::move(*decision.fallback);
  refreshed.instead_bytes = std::move(decision.fallback_bytes);
  return {};
}

std::string Installer::HeldBackNote(const Refreshed& refreshed) {
  if (!refreshed.held_back) return "";
  const HeldBack& held = *refreshed.held_back;
  if (held.by == kHeldByRollout) {
    return Sprintf("; v%d is held back by a staged rollout (%s of installs)", held.version, ShareText(held.share));
  }
  return Sprintf("; v%d is held back: rolled back with -hold from v%d", held.version, held.left);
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

bool Installer::UpToDate(const std::optional<Current>& current, const Component& component,
                         uint32_t version) const {
  return current && current->version == version && current->channel == settings_.channel &&
         QuickCheck(current->dir, component);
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
  // checking and parsing them again. What is kept is always the file the
  // snapshot pins (trusted.engine), keyed by its hash: a rollout's fallback
  // or a held version kept under that hash would pass for the release.
  struct KeepForNextRefresh {
    Refreshed& refreshed;
    AcceptedEngine& accepted;
    ~KeepForNextRefresh() {
      Trusted& t = refreshed.trusted;
      accepted.Keep(t.snapshot.targets.hash, t.root, std::move(t.engine));
    }
  } keep{refreshed, *settings_.accepted_engine};
  const Engine& engine = refreshed.engine();
  const Component& component = refreshed.component();
  UpdateResult result;
  result.version = engine.version;
  result.build_id = engine.build_id;
  result.files = static_cast<int64_t>(component.files.size());
  ReportChange([&](StatusRecord& st) {
    st.version = engine.version;
    st.build_id = engine.build_id;
  });
  const std::string held_note = HeldBackNote(refreshed);

  // The same version of another channel is another release: it is built
  // again in its folder rather than taken for up to date.
  const std::optional<Current> current = ReadCurrent();
  if (UpToDate(current, component, engine.version)) {
    result.up_to_date = true;
    result.duration = std::chrono::steady_clock::now() - start;
    ReportPhase("done", Sprintf("engine v%d (%s) is up to date%s", result.version, result.build_id, held_note));
    return result;
  }
  TRY(Assemble(ctx, refreshed, current, result));
  result.duration = std::chrono::steady_clock::now() - start;
  const std::string patched =
      result.patched > 0 ? Sprintf("; %d of them as patches", result.patched) : std::string();
  ReportPhase("done", Sprintf("engine v%d (%s) installed: %d files, %d downloaded (%d bytes%s), %d reused%s",
                              result.version, result.build_id, result.files, result.downloaded,
                              result.downloaded_bytes, patched, result.reused, held_note));
  return result;
}

}  // namespace kvt
