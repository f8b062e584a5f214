// What WinHTTP alone does (under wine in CI): a proxy's challenge for the
// logged-on user's credentials answered once, and a TLS handshake that
// fails given up at the first attempt. The portable promises (the proxy
// named in a 407's text) are in http_source_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/http_source.h"
#include "testing/http_test_server.h"
#include "testing/loopback_socket.h"

namespace kvt {
namespace {

using std::chrono::milliseconds;
using test::HTTPTestServer;
using test::LoopbackSocket;
using test::Reply;
using test::Request;

struct Refused {
  std::string text;           // the Fetch's error
  std::vector<Request> reqs;  // what reached the proxy
  std::string proxy;          // "127.0.0.1:<port>"
};

// A Fetch through a proxy that answers every request with 407 and
// challenge.
Refused FetchThroughRefusingProxy(const std::string& challenge) {
  HTTPTestServer proxy([challenge](const Request&) {
    Reply r;
    r.status = "407 Proxy Authentication Required";
    r.headers = {"Proxy-Authenticate: " + challenge};
    return r;
  });
  EXPECT_NE(proxy.Port(), 0);
  Refused out{.proxy = "127.0.0.1:" + std::to_string(proxy.Port())};
  auto src = NewHTTPSource("http://store.invalid/store");
  auto client = HTTPClient::New({.proxy = out.proxy});
  if (!src || !client) {
    ADD_FAILURE() << "no source";
    return out;
  }
  (*src)->backoff = milliseconds(1);
  (*src)->client = *client;
  const auto got = (*src)->Fetch(Context(), "meta/a.kvtm", 100);
  out.text = got ? "fetched" : got.error().text();
  out.reqs = proxy.Requests();
  return out;
}

TEST(WinHttpTest, AChallengeForWindowsCredentialsIsAnsweredOnce) {
  for (const std::string challenge : {"Negotiate", "NTLM"}) {
    SCOPED_TRACE(challenge);
    const Refused r = FetchThroughRefusingProxy(challenge);
    // The second request carries the answer (where the system has the
    // credentials to make one); the proxy's second refusal stands.
    EXPECT_EQ(r.reqs.size(), 2u);
    EXPECT_EQ(r.text, "GET meta/a.kvtm: 407 Proxy Authentication Required from proxy " + r.proxy +
                          ": it did not accept the logged-on user's Windows credentials");
  }
}

TEST(WinHttpTest, AChallengeForANameAndPasswordSaysWhatWouldPass) {
  const Refused r = FetchThroughRefusingProxy("Basic realm=\"corp\"");
  EXPECT_EQ(r.reqs.size(), 1u);
  EXPECT_EQ(r.text, "GET meta/a.kvtm: 407 Proxy Authentication Required from proxy " + r.proxy +
                        ": it asks for Basic authentication; only a proxy that takes the "
                        "logged-on user's Windows credentials (Negotiate or NTLM) can be passed");
}

// A server on a port where HTTPS is expected that answers in plain HTTP, as
// a misconfigured store or an intercepting box would: every TLS handshake
// with it fails the same way, so it is tried once.
TEST(WinHttpTest, AFailedTLSHandshakeIsNotRetried) {
  LoopbackSocket listener = LoopbackSocket::Listen();
  ASSERT_TRUE(listener.valid());
  std::atomic<int> connections = 0;
  std::atomic<bool> stop = false;
  std::thread server([&] {
    while (!stop) {
      if (listener.WaitReadable(20) <= 0) continue;
      LoopbackSocket conn = listener.Accept();
      if (!conn.valid()) continue;
      ++connections;
      char buf[4096];
      if (conn.WaitReadable(5000) > 0) (void)conn.Receive(buf, sizeof buf);
      (void)conn.SendAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      conn.ShutDownAndClose();
    }
  });
  const std::string base = "https://127.0.0.1:" + std::to_string(listener.Port()) + "/store";
  auto src = NewHTTPSource(base);
  ASSERT_TRUE(src.has_value());
  (*src)->backoff = milliseconds(1);
  const auto got = (*src)->Fetch(Context(), "meta/a.kvtm", 100);
  stop = true;
  server.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "GET " + base +
                                    "/meta/a.kvtm: the TLS handshake with the server failed "
                                    "(WinHTTP error 12157)");
  EXPECT_FALSE(Is(got.error(), ErrorKind::kRetryable));
  // The store cannot be reached, as after the retries of a passing fault,
  // but its certificate was never seen.
  EXPECT_EQ(got.error().kind(), ErrorKind::kUnreachable);
  EXPECT_EQ(ErrorKindName(got.error()), "Network");
  EXPECT_EQ(connections, 1);
}

}  // namespace
}  // namespace kvt
