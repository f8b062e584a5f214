// The local time zone, as far as time stamps written in local time need it.
// Safe from any thread.
#pragma once

#include <cstdint>

namespace kvt::platform {

// The offset of local time from UTC, in seconds east of UTC, in force at
// the instant unix_seconds (so daylight saving time is that instant's).
// 0 when the system cannot tell.
int LocalOffsetSeconds(int64_t unix_seconds);

}  // namespace kvt::platform
