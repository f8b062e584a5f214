/*
 * Sets up what the installer's operations share and holds their small helpers: the number of
 * workers and downloads, the running-player test and the reporting calls, which do nothing without
 * a reporter.
 */
#include "install/installer.h"

#include <algorithm>

#include "base/format.h"
#include "install/running.h"
#include "status/reporter.h"
#include "store/source.h"

namespace kvt {

// Members are initialised in the order the class declares them. fetcher_ must stay last, because
// it takes layout_, settings_ and fs_, and Workers() reads settings_.parallel.
Installer::Installer(InstallLayout layout, InstallerSettings settings, InstallHooks hooks)
    : layout_(std::move(layout)),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      fs_(settings_.fs != nullptr ? settings_.fs : &platform::LocalFileSystem()),
      fetcher_(layout_, settings_.source, settings_.report, *fs_, Workers()) {
  if (!settings_.accepted_engine) settings_.accepted_engine = std::make_shared<AcceptedEngine>();
}

std::optional<Current> Installer::ReadCurrent() const { return kvt::ReadCurrent(layout_); }

bool Installer::Running(std::string_view dir, std::string_view exe) const {
  // With the hook set, exe is ignored and no detection takes place.
  if (hooks_.is_running) return hooks_.is_running(std::string(dir));
  return PlayerRunning(layout_, dir, exe);
}

int64_t Installer::Workers() const {
  if (settings_.parallel < 1) return 4;
  return std::min(settings_.parallel, kMaxParallel);
}

int64_t Installer::InFlight() const {
  const int64_t workers = Workers();
  if (!settings_.in_flight_from_store || !settings_.source) return workers;
  // The store's wish is capped before it is compared, so with 4 workers a store asking for 100
  // gets 64, and one asking for 2 still gets 4.
  return std::max(workers, std::min(settings_.source->DownloadsAtOnce(), kMaxParallel));
}

void Installer::ReportPhase(std::string_view phase, std::string_view message) const {
  if (settings_.report) settings_.report->Phase(phase, message);
}

void Installer::ReportChange(const std::function<void(StatusRecord&)>& change) const {
  if (settings_.report) settings_.report->Update(change, false);
}

void Installer::ReportPlanning(int64_t file_count) const {
  // Zeroed before the phase changes, so "plan" does not begin with an earlier attempt's counts.
  ReportChange([](StatusRecord& st) {
    st.files_done = 0;
    st.bytes_done = 0;
  });
  ReportPhase("plan", Sprintf("comparing %d files with the local install", file_count));
}

void Installer::ReportFileDone() const {
  if (settings_.report) settings_.report->FileDone();
}

}  // namespace kvt
