#include "platform/local_time.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

// FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC.
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kUnixEpochSeconds = 11'644'473'600;

int64_t Ticks(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

// The system's time zone with the daylight saving rule of that instant's
// year; the TZ variable of the C runtime plays no part, as for every other
// Windows program.
int LocalOffsetSeconds(int64_t unix_seconds) {
  const int64_t ticks = (unix_seconds + kUnixEpochSeconds) * kTicksPerSecond;
  if (ticks < 0) return 0;
  FILETIME utc_ft{static_cast<DWORD>(ticks & 0xffffffff), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&utc_ft, &utc)) return 0;
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
  FILETIME local_ft{};
  if (!::SystemTimeToFileTime(&local, &local_ft)) return 0;
  return static_cast<int>((Ticks(local_ft) - ticks) / kTicksPerSecond);
}

}  // namespace kvt::platform
