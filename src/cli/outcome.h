// What every command does with the outcome of an installer operation: wait
// for a running player and retry, print the result line, or record a failure
// and pick its exit code.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "install/check_result.h"
#include "install/update_result.h"
#include "status/reporter.h"

namespace kvt::cli {

// The interval between attempts while a player keeps a folder busy.
inline constexpr std::chrono::seconds kPlayerRetryInterval{2};

// Runs op; while it fails with (or wrapping) ErrPlayerRunning and the wait
// has not run out since the first attempt, waits 2 seconds and runs it again,
// refresh and all. Ctrl+C during a wait ends it with the cancellation error.
// A wait of zero or less returns the first outcome as it is.
template <typename T>
Result<T> WithWait(const Context& ctx, std::chrono::nanoseconds wait,
                   const std::function<Result<T>()>& op) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    Result<T> r = op();
    if (r || !Is(r.error(), ErrorKind::kPlayerRunning) || std::chrono::steady_clock::now() > deadline) {
      return r;
    }
    if (!ctx.Sleep(kPlayerRetryInterval)) return Fail(Error::Cancelled());
  }
}

// The "result" line: "result " and the outcome as compact JSON with its
// members in alphabetical order, then a newline.
std::string ResultLine(const UpdateResult& r);

// The check's "result" line, in the same form: "buildId", "downloadBytes",
// "downloadFiles", "files", "heldBack" and "heldVersion" (only when a
// release is held back), "installedVersion", "patched", "reused",
// "updateAvailable", "version".
std::string CheckResultLine(const CheckResult& r);

// Records the failure in the status (phase "error", text, code) and returns
// the exit code for it, which is never 0. A cancelled run (Ctrl+C, SIGTERM,
// SIGHUP) also gets a line saying that the next run continues its work.
int ReportFailure(Reporter& reporter, const Error& err);

// The run's last word on its status file. When the file missed the run's
// last change (a reader held it open past the rename's retries), writes it
// once more. When that fails too, returns the warning line for standard
// error: the file still shows an earlier status, which may well contradict
// the run's exit code, so the line says what the run ended with and why the
// file does not show it. Empty when the file shows the run's status.
std::string FinishStatusFile(Reporter& reporter);

}  // namespace kvt::cli
