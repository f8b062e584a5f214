// The trust refresh over the copies of a store (MirrorSource). Each attempt
// reads every metadata file from one copy only, so what it accepts is
// exactly what that copy, as a store of its own, would give: two copies'
// files never meet in one refresh, and no mix of them can pass what a single
// store could not. A copy whose metadata is refused (stale, rolled back,
// badly signed) or that does not answer is passed over for the rest of the
// run, and the next copy starts from the trusted copies as the failed
// attempt left them, as a second run against it would.
#include <optional>

#include "base/format.h"
#include "install/installer.h"
#include "status/reporter.h"
#include "store/mirror_source.h"

namespace kvt {

Result<Refreshed> Installer::RefreshTrusted(const Context& ctx) const {
  if (!settings_.source) return Fail(Error("trust refresh: no engine store"));
  auto* copies = dynamic_cast<MirrorSource*>(settings_.source.get());
  if (copies == nullptr) return RefreshFrom(ctx, *settings_.source);

  // When every copy fails, a security failure among them is what the run
  // ends with, whichever copy gave it: a front end must never take a store
  // that lied for one that was merely down. Of those, a copy that served
  // what no signature covers outweighs one that is only out of date, so
  // that a run which may start the installed version when the metadata has
  // expired (-offline-ok) does not start it past a copy that lied.
  std::optional<Error> first_security;
  std::optional<size_t> security_at;
  size_t at = copies->First();
  for (;;) {
    auto refreshed = RefreshFrom(ctx, *copies->copy(at).source);
    if (refreshed) {
      copies->Prefer(at);
      return refreshed;
    }
    const Error& failure = refreshed.error();
    Error err = Wrap(copies->Label(at), failure);
    if (ctx.Cancelled() || Is(failure, ErrorKind::kCancelled) ||
        Is(failure, ErrorKind::kDiskFull)) {
      return Fail(std::move(err));
    }
    if (const auto security = AsSecurity(failure)) {
      const bool only_expired =
          first_security && AsSecurity(*first_security)->kind == Failure::kExpired;
      if (!first_security || (only_expired && security->kind != Failure::kExpired)) {
        first_security = err;
        security_at = at;
      }
    }
    const std::optional<size_t> next = copies->PassOver(at);
    if (!next) {
      // The last copy left: its failure is told by the caller, unless the
      // run ends with an earlier copy's security failure instead.
      if (!first_security) return Fail(std::move(err));
      if (settings_.report && security_at != at) settings_.report->Notice(err.text());
      return Fail(std::move(*first_security));
    }
    if (settings_.report) {
      settings_.report->Notice(Sprintf("%s; trying %s", err.text(), copies->Label(*next)));
    }
    at = *next;
  }
}

}  // namespace kvt
