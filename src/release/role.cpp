/*
 * Turns a role byte into its printed name with a switch; a value without a name reaches the
 * numeric form, so 9 gives "role(9)".
 */
#include "release/role.h"

#include "base/format.h"

namespace kvt {

std::string RoleString(Role role) {
  switch (role) {
    case Role::kRoot:
      return "root";
    case Role::kTargets:
      return "targets";
    case Role::kSnapshot:
      return "snapshot";
    case Role::kTimestamp:
      return "timestamp";
    case Role::kEngineTargets:
      return "engine-targets";
    case Role::kRollout:
      return "rollout";
  }
  return Sprintf("role(%d)", static_cast<unsigned>(role));
}

}  // namespace kvt
