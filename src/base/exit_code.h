// The exit codes both programs end with, so that scripts and front ends
// read the same number the same way whichever program they ran.
#pragma once

namespace kvt {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;        // an operation failed
inline constexpr int kExitUsage = 2;          // a usage or configuration error
inline constexpr int kExitSecurity = 3;       // a signed check failed
inline constexpr int kExitPlayerRunning = 4;  // a running player blocks the operation

}  // namespace kvt
