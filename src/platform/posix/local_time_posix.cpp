#include <time.h>

#include "platform/local_time.h"

namespace kvt::platform {

// localtime_r is the thread-safe form; tm_gmtoff carries the offset of the
// zone rule in force at that instant, daylight saving time included.
// localtime_r need not read TZ again by itself, so tzset comes first: a
// changed TZ takes effect on the next call.
int LocalOffsetSeconds(int64_t unix_seconds) {
  ::tzset();
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace kvt::platform
