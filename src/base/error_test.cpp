/*
 * Checks how errors built in layers are read back: their text, the security failure inside, the
 * exit code and the kind name. Wrap puts a context in front of the text and leaves the cause
 * findable, while Error::Retryable keeps the text but hides the cause. The two tables run the exit
 * code and kind name readers over plain, wrapped and retryable errors.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kvt {
namespace {

TEST(ErrorTest, WrapPrefixesContextAndKeepsChain) {
  const Error inner = SecErr(Failure::kExpired, "timestamp expired at %s", "2026-01-01T00:00:00Z");
  const Error outer = Wrap("refresh", Wrap("timestamp.kvtm", inner));
  EXPECT_EQ(outer.text(), "refresh: timestamp.kvtm: Expired: timestamp expired at 2026-01-01T00:00:00Z");
  // AsSecurity looks through both Wrap layers and returns the inner failure, so its Text() starts
  // at "Expired:" without the two context prefixes.
  const auto sec = AsSecurity(outer);
  ASSERT_TRUE(sec.has_value());
  EXPECT_EQ(sec->kind, Failure::kExpired);
  EXPECT_EQ(sec->Text(), "Expired: timestamp expired at 2026-01-01T00:00:00Z");
}

TEST(ErrorTest, RetryableShowsTextButHidesCause) {
  const Error r = Error::Retryable(Wrap("GET x", Error::Cancelled()));
  EXPECT_EQ(r.text(), "GET x: operation cancelled");
  EXPECT_TRUE(Is(r, ErrorKind::kRetryable));
  // The cancelled error inside still supplies the text, but its kind can no longer be found once
  // Retryable is around it.
  EXPECT_FALSE(Is(r, ErrorKind::kCancelled));
  EXPECT_FALSE(AsSecurity(Error::Retryable(SecErr(Failure::kHashMismatch, "x"))).has_value());
}

TEST(ErrorTest, PlayerRunningText) {
  EXPECT_EQ(ErrPlayerRunning().text(),
            "the player is running from the install folder; quit it first (or use -wait)");
}

// Wrapping must not change the code: the same security error gives 3 bare and under three
// contexts. Inside Retryable it gives 1, because the cause is hidden there.
TEST(ErrorTest, ExitCodeForWrappedChains) {
  const Error sec = SecErr(Failure::kRollback, "timestamp version %d below %d", 1, 2);
  struct Case {
    const char* name;
    Error err;
    int code;
  } cases[] = {
      {"plain", Error("disk full"), 1},
      {"cancelled", Wrap("update", Error::Cancelled()), 1},
      {"security", sec, 3},
      {"security deep", Wrap("a", Wrap("b", Wrap("c", sec))), 3},
      {"player running", ErrPlayerRunning(), 4},
      {"player running wrapped", Wrap("swap", ErrPlayerRunning()), 4},
      {"retryable hides security", Error::Retryable(sec), 1},
      {"not found", Error::NotFound("no such file"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExitCodeFor(c.err), c.code);
  }
}

// A security failure is named after its own Failure kind, while a retryable error and kUnreachable
// share the name "Network".
TEST(ErrorTest, KindNamesFollowTheChain) {
  const Error certificate(ErrorKind::kCertificate,
                          "GET https://x/: the server's certificate is not trusted");
  struct Case {
    const char* name;
    Error err;
    const char* kind;
  } cases[] = {
      {"plain", Error("boom"), "Failed"},
      {"security", Wrap("refresh", SecErr(Failure::kExpired, "x")), "Expired"},
      {"player running", Wrap("swap", ErrPlayerRunning()), "PlayerRunning"},
      {"cancelled", Wrap("update", Error::Cancelled()), "Cancelled"},
      {"disk full", Error(ErrorKind::kDiskFull, "no room"), "DiskFull"},
      {"certificate", Wrap("launch token", certificate), "Certificate"},
      {"network", Error::Retryable(Error("GET x: connection refused")), "Network"},
      {"unreachable at once",
       Wrap("refresh",
            Error(ErrorKind::kUnreachable, "GET x: the TLS handshake with the server failed")),
       "Network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorKindName(c.err), c.kind);
  }
  // A certificate error has a kind name of its own but ends with the general failure code.
  EXPECT_EQ(ExitCodeFor(certificate), 1);
}

}  // namespace
}  // namespace kvt
