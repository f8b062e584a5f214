/*
 * Drives FollowRedirects with a lambda in the transport's place, so no request reaches a network.
 * Each table row gives a first request and the answers to hand out in order, and the lambda
 * records every hop before it answers. The table test can then compare both the outcome and the
 * exact list of requests made, where a refused redirect shows as a target that is absent from the
 * list. Two smaller tests cover Locations that do not parse and an error that comes from the
 * transport itself.
 */
#include "store/follow_redirects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kvt {
namespace {

// A bare status code with an empty body. FollowRedirects decides by the code and the Location and
// does not read the body, so Read can report the end at once.
class FakeResponse final : public HTTPResponse {
 public:
  explicit FakeResponse(int code) : code_(code) {}
  int Code() const override { return code_; }
  std::string StatusText() const override { return StatusLine(code_, ""); }
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }

 private:
  int code_;
};

struct Answer {
  int code;
  // Empty means the answer had no Location header, which makes even a 302 the final answer.
  std::string location;
};

// What one hop carried, as far as the rules decide it.
struct Sent {
  std::string url;
  // Follows the method from hop to hop: a 301, 302 or 303 turns true into false, a 307 or 308
  // keeps it. The origin limit does not change with it: a request that began as a POST stays bound
  // to its first origin even after a 303 made it a GET.
  bool post;
  // A redirect to another origin erases the header from the request that is carried along, so it
  // does not come back: on the way from store to cdn and back to store, the last hop has false.
  bool authorization;
  // Lets EXPECT_EQ compare whole hop lists, order and length included.
  bool operator==(const Sent&) const = default;
};

constexpr const char* kAuthorization = "Authorization: Bearer s3cret";

// Looks for the exact header text, so a header altered on its way would count as missing.
bool HasAuthorization(const Hop& hop) {
  return std::find(hop.headers.begin(), hop.headers.end(), kAuthorization) != hop.headers.end();
}

TEST(FollowRedirectsTest, FollowsOnlyWhatItMay) {
  // Eleven redirects in a row. Ten are followed; the eleventh answer arrives when redirects equals
  // kMaxRedirects and fails before its target is looked at.
  const std::vector<Answer> loop(kMaxRedirects + 1, Answer{302, "/loop"});
  // The longest chain that still succeeds: ten redirects, then a 200 as the eleventh answer. The
  // code is tested before the count, so a final answer at the limit is returned.
  std::vector<Answer> ten(kMaxRedirects, Answer{302, "/next"});
  ten.push_back({200, ""});
  std::vector<Sent> ten_hops{{"http://store.example/s/a", false, false}};
  ten_hops.insert(ten_hops.end(), kMaxRedirects, Sent{"http://store.example/next", false, false});
  // Every /loop redirect leads to the same URL, which is sent again each time: nothing detects the
  // repetition, only the count ends it. Both chains therefore make 11 requests, the first and ten
  // followed.
  std::vector<Sent> loop_hops{{"http://store.example/s/a", false, false}};
  loop_hops.insert(loop_hops.end(), kMaxRedirects, Sent{"http://store.example/loop", false, false});

  struct Case {
    const char* name;
    Hop first;
    std::vector<Answer> answers;  // answer i goes to hop i; then 200
    // Starts with the first request. The target of a refused redirect must not appear, which shows
    // that the refusal came before anything was sent there.
    std::vector<Sent> want_hops;
    // Can itself be a redirect code: a 302 without a Location and a 300 are returned as they are.
    // Rows that fail put 0, which is not compared.
    int want_code;           // when the request succeeds
    // A refusal names the hop that was redirected, so further along it shows a later URL, and GET
    // for what began as a POST. The text for too many redirects names the first request instead.
    std::string want_error;  // else
  } cases[] = {
      // clang-format off
      {"relative Location", {"http://store.example/s/a", false, {}},
       {{302, "b?x=1"}},
       {{"http://store.example/s/a", false, false}, {"http://store.example/s/b?x=1", false, false}},
       200, ""},
      {"from http up to https", {"http://store.example/s/a", false, {}},
       {{301, "https://store.example/s/a"}},
       {{"http://store.example/s/a", false, false}, {"https://store.example/s/a", false, false}},
       200, ""},
      {"exactly the most redirects", {"http://store.example/s/a", false, {}}, ten, ten_hops,
       200, ""},
      {"one redirect too many", {"http://store.example/s/a", false, {}}, loop, loop_hops,
       0, "GET http://store.example/s/a: too many redirects (more than 10)"},
      {"from https down to http", {"https://store.example/s/a", false, {}},
       {{302, "http://u:pw@mirror.example:8080/s/a"}},
       {{"https://store.example/s/a", false, false}},
       0, "GET https://store.example/s/a: redirect from HTTPS to plain HTTP refused "
          "(http://mirror.example:8080)"},
      {"down to http further along", {"https://store.example/s/a", false, {}},
       {{307, "https://cdn.example/s/a"}, {302, "http://cdn.example/s/a"}},
       {{"https://store.example/s/a", false, false}, {"https://cdn.example/s/a", false, false}},
       0, "GET https://cdn.example/s/a: redirect from HTTPS to plain HTTP refused "
          "(http://cdn.example)"},
      {"to a file", {"https://store.example/s/a", false, {}}, {{302, "file:///etc/passwd"}},
       {{"https://store.example/s/a", false, false}},
       0, "GET https://store.example/s/a: redirect to a file:// URL refused"},
      {"to ftp", {"http://store.example/s/a", false, {}}, {{308, "FTP://store.example/s/a"}},
       {{"http://store.example/s/a", false, false}},
       0, "GET http://store.example/s/a: redirect to a ftp:// URL refused"},
      {"a redirect without a Location is the answer", {"http://store.example/s/a", false, {}},
       {{302, ""}}, {{"http://store.example/s/a", false, false}}, 302, ""},
      {"300 is the answer", {"http://store.example/s/a", false, {}}, {{300, "/b"}},
       {{"http://store.example/s/a", false, false}}, 300, ""},
      {"Authorization stays with its origin", {"https://store.example/a", false, {kAuthorization}},
       {{302, "/b"}, {302, "https://cdn.example/c"}, {302, "https://store.example/d"}},
       {{"https://store.example/a", false, true}, {"https://store.example/b", false, true},
        {"https://cdn.example/c", false, false}, {"https://store.example/d", false, false}},
       200, ""},
      {"the same origin written otherwise keeps Authorization",
       {"https://store.example/a", false, {kAuthorization}},
       {{302, "https://STORE.example:443/b"}, {302, "https://u:pw@store.example/c"}},
       {{"https://store.example/a", false, true}, {"https://STORE.example:443/b", false, true},
        {"https://u:pw@store.example/c", false, true}},
       200, ""},
      {"POST to its origin with the port written", {"http://auth.example/v1/login", true, {}},
       {{307, "http://auth.example:80/v2/login"}},
       {{"http://auth.example/v1/login", true, false},
        {"http://auth.example:80/v2/login", true, false}},
       200, ""},
      {"POST to another IPv6 host", {"http://[::1]:8080/login", true, {}},
       {{307, "http://[::2]:8080/login"}},
       {{"http://[::1]:8080/login", true, false}},
       0, "POST http://[::1]:8080/login: redirect from http://[::1]:8080 to http://[::2]:8080 "
          "refused: the request goes only to the origin it was sent to"},
      {"POST after 303 is a GET", {"https://auth.example/login", true, {}}, {{303, "/done"}},
       {{"https://auth.example/login", true, false}, {"https://auth.example/done", false, false}},
       200, ""},
      {"POST after 301 and 302 is a GET", {"https://auth.example/login", true, {}},
       {{301, "/a"}, {302, "/b"}},
       {{"https://auth.example/login", true, false}, {"https://auth.example/a", false, false},
        {"https://auth.example/b", false, false}},
       200, ""},
      {"POST after 307 and 308 stays a POST", {"https://auth.example/login", true, {kAuthorization}},
       {{307, "/v2/login"}, {308, "https://AUTH.example/v3/login"}},
       {{"https://auth.example/login", true, true}, {"https://auth.example/v2/login", true, true},
        {"https://AUTH.example/v3/login", true, true}},
       200, ""},
      {"POST to another host", {"https://auth.example/v1/login", true, {kAuthorization}},
       {{307, "https://other.example/v1/login"}},
       {{"https://auth.example/v1/login", true, true}},
       0, "POST https://auth.example/v1/login: redirect from https://auth.example to "
          "https://other.example refused: the request goes only to the origin it was sent to"},
      {"POST to another port", {"https://auth.example/v1/login", true, {}},
       {{308, "https://auth.example:8443/v1/login"}},
       {{"https://auth.example/v1/login", true, false}},
       0, "POST https://auth.example/v1/login: redirect from https://auth.example to "
          "https://auth.example:8443 refused: the request goes only to the origin it was sent to"},
      {"POST that became a GET still stays", {"http://auth.example/v1/login", true, {}},
       {{303, "/next"}, {302, "http://other.example/next"}},
       {{"http://auth.example/v1/login", true, false}, {"http://auth.example/next", false, false}},
       0, "GET http://auth.example/next: redirect from http://auth.example to "
          "http://other.example refused: the request goes only to the origin it was sent to"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sent> sent;
    const auto got = FollowRedirects(c.first, [&](const Hop& hop) -> Result<HopAnswer> {
      // Taken before the push, so it is the index of this hop and picks its answer.
      const size_t i = sent.size();
      sent.push_back({hop.url, hop.post, HasAuthorization(hop)});
      // Past the end of the script a plain 200 ends the chain, so most rows list only the
      // redirects.
      const Answer a = i < c.answers.size() ? c.answers[i] : Answer{200, ""};
      return HopAnswer{std::make_unique<FakeResponse>(a.code), a.location};
    });
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ((*got)->Code(), c.want_code);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want_error);
      // Another attempt would be refused the same way.
      EXPECT_FALSE(Is(got.error(), ErrorKind::kRetryable));
    }
    EXPECT_EQ(sent, c.want_hops);
  }
}

TEST(FollowRedirectsTest, RefusesALocationThatIsNoURL) {
  // The first has a usable scheme but an unclosed IPv6 bracket, so it gets past the scheme check
  // and fails in ParseURL. The second has an escape byte where a scheme would start; SchemeOf
  // accepts only a letter there, so those bytes are not quoted as the name of a refused scheme.
  for (const std::string location : {"http://[::1", "\x1b[2J:x"}) {
    SCOPED_TRACE(location);
    int hops = 0;
    const auto got = FollowRedirects({"http://store.example/a", false, {}},
                                     [&](const Hop&) -> Result<HopAnswer> {
                                       ++hops;
                                       return HopAnswer{std::make_unique<FakeResponse>(302),
                                                        location};
                                     });
    ASSERT_FALSE(got.has_value());
    // The reason after the prefix is ParseURL's; the server's bytes stay
    // out of the message.
    EXPECT_TRUE(got.error().text().starts_with(
        "GET http://store.example/a: redirect to an invalid URL ("))
        << got.error().text();
    // A terminal could take an escape byte in a printed message as the start of a control
    // sequence.
    EXPECT_EQ(got.error().text().find('\x1b'), std::string::npos);
    // The request that drew the bad Location was sent; nothing was sent after it.
    EXPECT_EQ(hops, 1);
  }
}

TEST(FollowRedirectsTest, ReturnsTheTransportsFailureAsItIs) {
  const auto got = FollowRedirects(
      {"http://store.example/a", false, {}}, [](const Hop& hop) -> Result<HopAnswer> {
        // The first hop is redirected so that the failure comes from the second, when
        // FollowRedirects has a method and URL of its own that it could put in front.
        if (hop.url.ends_with("/a")) return HopAnswer{std::make_unique<FakeResponse>(302), "/b"};
        // The text already names its hop, as HTTPClient's errors do, so another prefix would say
        // it twice.
        return Fail(Error::Retryable(Error("GET http://store.example/b: connection reset")));
      });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "GET http://store.example/b: connection reset");
  // The kind must survive along with the text: a lost connection may be worth another try, unlike
  // a refused redirect.
  EXPECT_TRUE(Is(got.error(), ErrorKind::kRetryable));
}

}  // namespace
}  // namespace kvt
