// Installer: the one object of a run through which every operation on the
// install folder goes. The driver sets its fields before the first operation;
// they do not change during one, so download workers may read them freely.
// Driven by one thread at a time; `Report` locks internally and `afterFile`
// must be safe to call from several workers at once.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time_format.h"
#include "install/current.h"
#include "install/update_result.h"
#include "status/reporter.h"

namespace kvt {

class Source;

// Obtains a one-time launch token for a device id.
using LaunchTokenFunc = std::function<Result<std::string>(const Context&, const std::string&)>;

// The component installed when none is configured.
inline constexpr std::string_view kDefaultComponent = "player-windows-amd64";

struct Installer {
  std::string Root;                    // the install folder, absolute and clean
  std::shared_ptr<kvt::Source> Source;  // the engine store; absent for commands without one
  std::string Anchor;                  // the trust anchor: a root metadata file's bytes
  std::string Component;               // empty means kDefaultComponent
  int64_t Parallel = 4;                // download workers; below 1 means 4
  Reporter* Report = nullptr;          // absent: reporting does nothing
  std::function<SystemTime()> Now;     // the refresh's clock; absent: the system clock
  LaunchTokenFunc LaunchToken;         // absent: launches carry a random placeholder

  // Hooks for embedding callers and tests; the driver never sets them.
  // Called once more per settled file of a version being assembled, with the
  // count so far; an error aborts the assembly.
  std::function<Status(int64_t)> afterFile;
  // Called right before a new version is swapped in; an error aborts the swap.
  std::function<Status()> beforeCommit;
  // Replaces running-player detection for a version folder.
  std::function<bool(const std::string&)> isRunning;

  // Root joined with "launcher/state" and the names, cleaned.
  std::string state(std::initializer_list<std::string_view> names = {}) const;
  // Root joined with a slash-separated relative path, cleaned.
  std::string abs(std::string_view rel) const;

  // The installed version, or nothing when current.json is missing or
  // unusable in any way.
  std::optional<Current> ReadCurrent() const;
  // Replaces current.json in one step; on failure the previous record stays.
  Status writeCurrent(const Current& cur) const;
};

}  // namespace kvt
