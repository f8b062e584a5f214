// Error and Result: every fallible operation returns a value, never throws.
//
// An Error is an immutable record: a kind (only the kinds some caller branches
// on), the full text ("context: inner ..."), and the wrapped cause. Copies are
// cheap and safe to hand between threads (the cause is shared and const).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kvt {

enum class ErrorKind {
  kPlain,
  kSecurity,       // a failed trust check; carries a Failure and a message
  kPlayerRunning,  // the player runs from a folder an operation must change
  kCancelled,      // the operation's context was cancelled
  kRetryable,      // a transient store failure; shows its cause, hides it from Is/As
  kNotFound,       // a file or object that does not exist
  kDiskFull,       // a write found no room: the disk, a quota or a file-size limit
  kCertificate,    // an HTTPS server's certificate that the client does not trust
  kUnreachable,    // a server that no retry can reach: a TLS handshake that cannot succeed
};

// The kinds of failed trust checks; their names are part of every message.
enum class Failure {
  kBadFormat,
  kBadSignature,
  kRootChain,
  kExpired,
  kRollback,
  kLengthMismatch,
  kHashMismatch,
};

// "BadFormat", "BadSignature", ...
std::string_view FailureName(Failure f);

// The details of a security failure, as found by AsSecurity.
struct SecurityError {
  Failure kind;
  std::string msg;

  // Kind, ": ", message; for example "BadFormat: magic".
  std::string Text() const;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text) : Error(ErrorKind::kPlain, std::move(text)) {}
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static Error Security(Failure kind, std::string msg);
  static Error NotFound(std::string text) { return Error(ErrorKind::kNotFound, std::move(text)); }
  static Error Cancelled();
  // Marks a transient failure: shows the cause's text and nothing else; the
  // cause itself is not kept, so Is and AsSecurity do not see through it.
  static Error Retryable(const Error& cause);

  // The full text, including every wrapped layer.
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  friend Error Wrap(std::string_view context, const Error& inner);
  friend std::optional<SecurityError> AsSecurity(const Error& err);

  ErrorKind kind_;
  std::string text_;
  Failure failure_ = Failure::kBadFormat;  // meaningful only for kSecurity
  std::string security_msg_;               // meaningful only for kSecurity
  std::shared_ptr<const Error> cause_;
};

// "context: inner", keeping inner recognisable to Is and AsSecurity.
Error Wrap(std::string_view context, const Error& inner);

// True when err or any error it wraps has the given kind.
bool Is(const Error& err, ErrorKind kind);

// The first security failure in err's chain, if any.
std::optional<SecurityError> AsSecurity(const Error& err);

// The error every operation returns when the player runs from a folder it
// would change.
Error ErrPlayerRunning();

// Exit code for a failed run: 3 for a security failure anywhere in the chain
// (tested first), 4 for a running player, else 1.
int ExitCodeFor(const Error& err);

// One word for what kind of failure err is, for programs that act on it:
// the security failure's name ("Expired", "Rollback", ...) when there is
// one, else "PlayerRunning", "Cancelled", "DiskFull", "Certificate" (an
// HTTPS server whose certificate is not trusted), "Network" (a store or
// service that could not be reached, after any retries) or "Failed".
std::string_view ErrorKindName(const Error& err);

// The outcome of a fallible operation: a value or an Error. Ignoring one is a
// compile error (-Werror=unused-result); discard on purpose with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace kvt

// TRY(expr): evaluates a Status or Result; returns its error from the
// enclosing function when it failed.
#define KVT_CONCAT_INNER(a, b) a##b
#define KVT_CONCAT(a, b) KVT_CONCAT_INNER(a, b)

#define TRY(expr)                                                      \
  do {                                                                 \
    auto&& kvt_try_result_ = (expr);                                   \
    if (!kvt_try_result_) return ::kvt::Fail(std::move(kvt_try_result_).error()); \
  } while (0)

// TRY_ASSIGN(lhs, expr): like TRY, then moves the value into lhs, which may be
// a declaration (`auto data`) or an existing variable.
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(KVT_CONCAT(kvt_try_, __LINE__), lhs, expr)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr)                          \
  auto tmp = (expr);                                             \
  if (!tmp) return ::kvt::Fail(std::move(tmp).error());         \
  lhs = std::move(tmp).value()
