// The console interrupt on Windows: SetConsoleCtrlHandler. The system runs
// the handler on a thread of its own, where cancelling a Context is safe, so
// no watcher thread is needed. Ctrl+C and Ctrl+Break both count; closing the
// console or logging off is left to the default handling, which ends the
// process.
#include <mutex>

#include "platform/interrupt.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

std::mutex g_mu;
const Context* g_ctx = nullptr;  // the live scope's context, under g_mu

BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(g_mu);
  if (g_ctx == nullptr) return FALSE;
  g_ctx->Cancel();
  return TRUE;  // handled: the process goes on, and sees the cancellation
}

}  // namespace

struct InterruptScope::Impl {
  Context ctx;
};

InterruptScope::InterruptScope(Context ctx) : impl_(std::make_unique<Impl>(Impl{std::move(ctx)})) {
  {
    std::lock_guard lock(g_mu);
    g_ctx = &impl_->ctx;
  }
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

InterruptScope::~InterruptScope() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  // A handler already running holds the lock; it finishes before the
  // context goes away.
  std::lock_guard lock(g_mu);
  g_ctx = nullptr;
}

}  // namespace kvt::platform
