// The set-up every command that uses the engine store goes through: which
// store and trust anchor, the store source, and Ctrl+C as cancellation.
#pragma once

#include "cli/session.h"

namespace kvt::cli {

// Picks the store (the channel's entry of "channels", flag, configuration,
// built-in default) and the trust anchor (the channel's entry, flag or
// configuration relative to the install folder, root.kvtm there, the
// embedded anchor), reads the anchor, builds the source (reading the
// channel's files when the install follows one, and the store's mirrors
// behind it when it has some) and routes Ctrl+C and the cancel file
// (launcher/cancel) to s.interrupt_ctx. Returns 0, or 2 after printing why
// the set-up failed on standard error.
int SetUpStore(Session& s);

}  // namespace kvt::cli
