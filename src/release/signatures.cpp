#include "release/signatures.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "crypto/ed25519.h"

namespace kvt {

std::string SigningMessage(Role role, std::string_view body) {
  std::string msg;
  msg.reserve(kSigningLabel.size() + 1 + body.size());
  msg.append(kSigningLabel);
  msg += static_cast<char>(role);
  msg.append(body);
  return msg;
}

Status RequireThreshold(const Signed& s, const Root& root, Role role) {
  const auto entry = root.roles.find(role);
  if (entry == root.roles.end()) {
    return Fail(SecErr(Failure::kBadSignature, "root has no %s role", RoleString(role)));
  }
  const RoleKeys& keys = entry->second;
  const std::string msg = SigningMessage(s.role, s.body);

  // Only a valid signature marks its key as counted, so an invalid signature
  // cannot shadow a later valid one by the same key. Every signature is
  // examined even after the threshold is met; the counts are tiny (< 256).
  std::vector<Bytes32> counted;
  unsigned count = 0;
  for (const Signature& sig : s.sigs) {
    if (std::find(counted.begin(), counted.end(), sig.key_id) != counted.end()) continue;
    if (!keys.Authorizes(sig.key_id)) continue;
    const std::optional<Bytes32> key = root.FindKey(sig.key_id);
    if (!key) continue;
    if (!Ed25519Verify(*key, msg, sig.sig)) continue;
    counted.push_back(sig.key_id);
    ++count;
  }
  // Parsed roots never carry threshold 0; a root built in code that does
  // still needs one signature, so no record can make the gate trivially open.
  if (count >= std::max<unsigned>(keys.threshold, 1)) return {};
  return Fail(SecErr(Failure::kBadSignature, "%s metadata has %d valid %s signatures, threshold %d",
                     RoleString(s.role), count, RoleString(role), keys.threshold));
}

}  // namespace kvt
