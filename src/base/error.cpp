/*
 * Builds errors and sorts them for the caller. Wrap nests one error in another as its cause; Is
 * and AsSecurity walk that chain from the outermost error inwards, and ExitCodeFor and
 * ErrorKindName turn what they find into an exit code or a word. A layer added by Wrap is kPlain,
 * so kind() alone does not tell what lies beneath it.
 */
#include "base/error.h"
#include "base/exit_code.h"

namespace kvt {

std::string_view FailureName(Failure f) {
  switch (f) {
    case Failure::kBadFormat: return "BadFormat";
    case Failure::kBadSignature: return "BadSignature";
    case Failure::kRootChain: return "RootChain";
    case Failure::kExpired: return "Expired";
    case Failure::kRollback: return "Rollback";
    case Failure::kLengthMismatch: return "LengthMismatch";
    case Failure::kHashMismatch: return "HashMismatch";
  }
  return "Unknown";
}

std::string SecurityError::Text() const {
  std::string s(FailureName(kind));
  s += ": ";
  s += msg;
  return s;
}

Error Error::Security(Failure kind, std::string msg) {
  // Copies msg for the text; it may be moved only afterwards, or the stored message would be
  // empty.
  Error e(ErrorKind::kSecurity, SecurityError{kind, msg}.Text());
  e.failure_ = kind;
  e.security_msg_ = std::move(msg);
  return e;
}

Error Error::Cancelled() { return Error(ErrorKind::kCancelled, "operation cancelled"); }

Error Error::Retryable(const Error& cause) {
  return Error(ErrorKind::kRetryable, cause.text());
}

Error Wrap(std::string_view context, const Error& inner) {
  std::string text(context);
  text += ": ";
  text += inner.text();
  Error e(ErrorKind::kPlain, std::move(text));
  // Keeps its own copy of inner, so the caller's error need not outlive the wrapper.
  e.cause_ = std::make_shared<const Error>(inner);
  return e;
}

bool Is(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}

std::optional<SecurityError> AsSecurity(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind_ == ErrorKind::kSecurity) return SecurityError{e->failure_, e->security_msg_};
  }
  return std::nullopt;
}

Error ErrPlayerRunning() {
  return Error(ErrorKind::kPlayerRunning,
               "the player is running from the install folder; quit it first (or use -wait)");
}

int ExitCodeFor(const Error& err) {
  if (AsSecurity(err)) return kExitSecurity;
  if (Is(err, ErrorKind::kPlayerRunning)) return kExitPlayerRunning;
  return kExitFailure;
}

std::string_view ErrorKindName(const Error& err) {
  // The order matters when a chain holds several kinds: a security failure wrapped around or
  // inside a cancellation is still reported by its own name.
  if (const auto sec = AsSecurity(err)) return FailureName(sec->kind);
  if (Is(err, ErrorKind::kPlayerRunning)) return "PlayerRunning";
  if (Is(err, ErrorKind::kCancelled)) return "Cancelled";
  if (Is(err, ErrorKind::kDiskFull)) return "DiskFull";
  if (Is(err, ErrorKind::kCertificate)) return "Certificate";
  if (Is(err, ErrorKind::kRetryable) || Is(err, ErrorKind::kUnreachable)) return "Network";
  return "Failed";
}

}  // namespace kvt
