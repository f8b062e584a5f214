/*
 * Checks ParseURL from both sides: one table of accepted URLs with the value expected in each
 * part, one of refused texts with the exact error message. The accepted rows separate the origin,
 * which is normalised, from the text and host, which keep much of the caller's spelling. Each row
 * is parsed on its own, so the order within a table does not matter.
 */
#include "store/url.h"

#include <gtest/gtest.h>

namespace kvt {
namespace {

TEST(ParseURLTest, TakesAURLApartAndNormalisesItsOrigin) {
  struct Case {
    const char* text;
    const char* want_origin;
    // Keeps user info, host case and the port as typed, but has the scheme in lower case, no
    // fragment, dot segments applied and "/" for an empty path.
    const char* want_text;
    // An IPv6 host keeps its brackets here; WinHttpRequest::Start strips them before connecting.
    const char* want_host;
    // The scheme's default when the URL gives no port or a bare ":"; 0 for ftp, which gets no
    // default.
    int want_port;
    const char* want_path;
    // Includes the "?", so "/a?" gives "?" where "/a" gives an empty string; WinHttpRequest::Start
    // appends it to the path as it is.
    const char* want_query;
  } cases[] = {
      // clang-format off
      {"http://h", "http://h", "http://h/", "h", 80, "/", ""},
      {"HTTPS://Cdn.Example:8443/s/a?x=1#frag", "https://cdn.example:8443",
       "https://Cdn.Example:8443/s/a?x=1", "Cdn.Example", 8443, "/s/a", "?x=1"},
      {"http://h:80/a", "http://h", "http://h:80/a", "h", 80, "/a", ""},
      {"https://h:443/a", "https://h", "https://h:443/a", "h", 443, "/a", ""},
      {"http://h:0080/a", "http://h", "http://h:0080/a", "h", 80, "/a", ""},
      {"http://h:443/a", "http://h:443", "http://h:443/a", "h", 443, "/a", ""},
      {"http://h:/a", "http://h", "http://h:/a", "h", 80, "/a", ""},
      {"https://user:pw@Store.example/a", "https://store.example",
       "https://user:pw@Store.example/a", "Store.example", 443, "/a", ""},
      {"http://[::1]:8080/x", "http://[::1]:8080", "http://[::1]:8080/x", "[::1]", 8080, "/x", ""},
      {"http://[FE80::1%25eth0]/", "http://[fe80::1%25eth0]", "http://[FE80::1%25eth0]/",
       "[FE80::1%25eth0]", 80, "/", ""},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]/",
       "[::ffff:127.0.0.1]", 80, "/", ""},
      {"http://127.0.0.1:9/a/./b/../c", "http://127.0.0.1:9", "http://127.0.0.1:9/a/c",
       "127.0.0.1", 9, "/a/c", ""},
      {"http://h?q", "http://h", "http://h/?q", "h", 80, "/", "?q"},
      {"http://h/a?", "http://h", "http://h/a?", "h", 80, "/a", "?"},
      {"ftp://h/x", "ftp://h", "ftp://h/x", "h", 0, "/x", ""},
      {"http://b\xc3\xbc" "cher.example/", "http://b\xc3\xbc" "cher.example",
       "http://b\xc3\xbc" "cher.example/", "b\xc3\xbc" "cher.example", 80, "/", ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = ParseURL(c.text);
    // Fatal, because the lines below read through url, which holds no value after a failure; the
    // first refused row therefore ends the test.
    ASSERT_TRUE(url.has_value()) << url.error().text();
    EXPECT_EQ(url->origin, c.want_origin);
    EXPECT_EQ(url->text, c.want_text);
    EXPECT_EQ(url->host, c.want_host);
    EXPECT_EQ(url->port, c.want_port);
    EXPECT_EQ(url->path, c.want_path);
    EXPECT_EQ(url->query, c.want_query);
  }
}

TEST(ParseURLTest, RefusesWhatIsNoAbsoluteURLWithAHost) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "no URL scheme given"},
      {"cdn.example/x", "no URL scheme given"},
      {"://h/", "no URL scheme given"},
      {"/a:b", "no URL scheme given"},
      {"1http://h/", "bad scheme"},
      {"ht_tp://h/", "bad scheme"},
      {"http:h", "no host part in the URL"},
      {"http:/h/x", "no host part in the URL"},
      {"http:///x", "no host part in the URL"},
      {"file:///etc/passwd", "no host part in the URL"},
      {"http://u:pw@/x", "no host part in the URL"},
      {"http://:80/", "no host part in the URL"},
      {"http://cdn example/", "blank or control character in the URL"},
      {"http://h/a b", "blank or control character in the URL"},
      {"http://h/\t", "blank or control character in the URL"},
      {"http://h/\r\nX: y", "blank or control character in the URL"},
      {"http://h/\x1b[2J", "blank or control character in the URL"},
      {"http://h/\x7f", "blank or control character in the URL"},
      {"http://h!/", "bad host name"},
      {"http://h$x/", "bad host name"},
      {"http://h\\x/", "bad host name"},
      {"http://ex%61mple/", "bad host name"},
      {"http://[::1", "bad IPv6 address"},
      {"http://[g::1]/", "bad IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "bad IPv6 address"},
      {"http://[1::2::3]/", "bad IPv6 address"},
      {"http://[::1%eth0]/", "bad IPv6 address"},
      {"http://[::1]x/", "bad port number"},
      {"http://h:65536/", "bad port number"},
      {"http://h:8a/", "bad port number"},
      {"http://h::80/", "bad port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = ParseURL(c.text);
    // Shows what was parsed when a row is wrongly accepted, and stops before error() is read from
    // a result that holds a value.
    ASSERT_FALSE(url.has_value()) << url->text;
    EXPECT_EQ(url.error().text(), c.want);
  }
  // A zero byte, which a C string cannot hold.
  EXPECT_FALSE(ParseURL(std::string_view("http://h/\0x", 11)).has_value());
}

}  // namespace
}  // namespace kvt
