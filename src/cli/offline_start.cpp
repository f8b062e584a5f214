#include "cli/offline_start.h"

#include "base/format.h"

namespace kvt::cli {
namespace {

// The failures that leave the installed version as trustworthy as when it
// was installed, by their ErrorKindName. Every other kind keeps the player
// from starting.
constexpr OfflineCause kOfflineCauses[] = {
    {"Network", "the store could not be reached"},
    {"Expired", "the store's signed metadata has expired"},
    // What a captive portal of a hotel or a train shows: nothing from that
    // server is believed, so it tells nothing against the installed files.
    {"Certificate", "the store's server certificate is not trusted"},
};

}  // namespace

std::optional<OfflineCause> OfflineCauseOf(const Error& err) {
  // Asked to stop is asked to stop: the player must not start behind the
  // user's back.
  if (Is(err, ErrorKind::kCancelled)) return std::nullopt;
  const std::string_view kind = ErrorKindName(err);
  for (const OfflineCause& cause : kOfflineCauses) {
    if (cause.kind == kind) return cause;
  }
  return std::nullopt;
}

std::string OfflineMessage(const Current& installed, const OfflineCause& cause) {
  const std::string build =
      installed.build_id.empty() ? std::string() : " (" + installed.build_id + ")";
  return Sprintf("starting engine v%d%s without updating: %s", installed.version, build, cause.why);
}

}  // namespace kvt::cli
