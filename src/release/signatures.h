// Threshold signature checks: the one gate every trust decision passes.
// A file is trusted for a role when enough distinct keys that a root assigns
// to that role signed its SigningMessage with pure Ed25519. Pure functions,
// safe from any thread; no I/O.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "release/envelope.h"
#include "release/role.h"
#include "release/root.h"

namespace kvt {

// The fixed 22-byte label that opens every signed message: 21 ASCII
// characters and a zero byte. The publisher and the bootstrapper must agree
// on it; changing it invalidates every store and trust anchor.
inline constexpr std::string_view kSigningLabel{"KVTM-ENGINE-METADATA1\0", 22};

// The bytes that are signed: label, role byte, body. The envelope header and
// the signature block are not signed; the role is, so a signature made for
// one role never counts for a file of another role with the same body.
std::string SigningMessage(Role role, std::string_view body);

// Succeeds when at least root.roles[role].threshold distinct keys of that
// role produced valid signatures over SigningMessage(s.role, s.body). A
// signature is skipped (never reported) when its key id was already counted,
// is not listed for the role, names no key of root, or does not verify. The
// envelope's own role is not compared with role: the caller chooses which
// key set must vouch. Failures are BadSignature security errors:
//   "root has no %s role"                                   role absent
//   "%s metadata has %d valid %s signatures, threshold %d"  too few
//     (envelope role, count, role asked for, threshold)
Status RequireThreshold(const Signed& s, const Root& root, Role role);

}  // namespace kvt
