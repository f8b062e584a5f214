// Role: the unsigned byte that says what a metadata file is for. Any value
// can occur in a file; the named ones are those this system knows.
#pragma once

#include <cstdint>
#include <string>

namespace kvt {

enum class Role : uint8_t {
  kRoot = 1,
  kTargets = 2,  // reserved; no file of this role is read here
  kSnapshot = 3,
  kTimestamp = 4,
  kEngineTargets = 5,
  // A staged rollout's share of one release (rollout.h), signed by the
  // engine-targets keys; no root names keys for it.
  kRollout = 6,
};

// The printed name used in every message: "root", "targets", "snapshot",
// "timestamp", "engine-targets", "rollout", or "role(N)" with N in decimal for any
// other value.
std::string RoleString(Role role);

}  // namespace kvt
