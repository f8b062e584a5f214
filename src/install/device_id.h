// The device identity: a random id made once per install folder and kept in
// the state file "device_id", sent with every launch-token request and given
// to the player. Called on the driver's thread during a launch.
#pragma once

#include <string>

#include "base/error.h"
#include "install/install_layout.h"

namespace kvt {

// The saved id when the state file holds one of 16 to 128 bytes after
// trimming white space (its characters are not checked). Otherwise a fresh
// id of 32 lower-case hexadecimal digits from the strong random source,
// saved without a line end before it is returned. Launches that start
// together with no saved id agree on one: the file is created only where
// none exists, and a launch that finds it made meanwhile returns its id.
// Only a failure to save a fresh id is an error.
Result<std::string> DeviceID(const InstallLayout& layout);

}  // namespace kvt
