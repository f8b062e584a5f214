#include "store/follow_redirects.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/format.h"
#include "store/url.h"
#include "store/url_reference.h"

namespace kvt {
namespace {

bool IsFollowed(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The scheme of an absolute URL, in lower case; "" when the text before the
// colon is no scheme (RFC 3986: a letter, then letters, digits, "+", "-"
// and "."), so that a server's stray bytes never reach a message.
std::string SchemeOf(std::string_view url) {
  std::string scheme(url.substr(0, std::min(url.find(':'), url.size())));
  for (size_t i = 0; i < scheme.size(); ++i) {
    const auto c = static_cast<unsigned char>(scheme[i]);
    if (!std::isalpha(c) && (i == 0 || !(std::isdigit(c) || c == '+' || c == '-' || c == '.'))) {
      return "";
    }
    scheme[i] = static_cast<char>(std::tolower(c));
  }
  return scheme;
}

bool IsHTTP(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool IsAuthorization(std::string_view header) {
  constexpr std::string_view kName = "authorization:";
  return EqualIgnoringCase(header.substr(0, kName.size()), kName);
}

}  // namespace

Result<std::unique_ptr<HTTPResponse>> FollowRedirects(Hop first, const SendHop& send) {
  const std::string first_method = first.post ? "POST" : "GET";
  const std::string first_url = first.url;
  // Where a POST may go: its body and headers carry what the caller meant
  // for this origin only (a password, a session), and a 303 that turns it
  // into a GET may still carry a token in the URL it names.
  const bool same_origin_only = first.post;
  // Origins are in ParseURL's normal form (url.h): compared as text, and
  // shown without a user name or password.
  std::string first_origin;
  Hop hop = std::move(first);
  for (int redirects = 0;; ++redirects) {
    TRY_ASSIGN(HopAnswer answer, send(hop));
    if (!IsFollowed(answer.response->Code()) || answer.location.empty()) {
      return std::move(answer.response);
    }
    const std::string method = hop.post ? "POST" : "GET";
    if (redirects == kMaxRedirects) {
      return Fail(Errorf("%s %s: too many redirects (more than %d)", first_method, first_url,
                         kMaxRedirects));
    }
    TRY_ASSIGN(const URL from, ParseURL(hop.url));
    if (redirects == 0) first_origin = from.origin;
    const std::string target = ResolveReference(from.text, answer.location);
    // The scheme first: a file: URL without a host is refused for its scheme,
    // not as a malformed URL.
    if (const std::string scheme = SchemeOf(target); !scheme.empty() && !IsHTTP(scheme)) {
      return Fail(Errorf("%s %s: redirect to a %s:// URL refused", method, hop.url, scheme));
    }
    auto to = ParseURL(target);
    if (!to) {
      return Fail(Errorf("%s %s: redirect to an invalid URL (%s)", method, hop.url,
                         to.error().text()));
    }
    if (!IsHTTP(to->scheme)) {
      return Fail(Errorf("%s %s: redirect to an invalid URL (bad scheme)", method, hop.url));
    }
    if (from.scheme == "https" && to->scheme == "http") {
      return Fail(Errorf("%s %s: redirect from HTTPS to plain HTTP refused (%s)", method, hop.url,
                         to->origin));
    }
    if (same_origin_only && to->origin != first_origin) {
      return Fail(Errorf(
          "%s %s: redirect from %s to %s refused: the request goes only to the origin it was "
          "sent to",
          method, hop.url, from.origin, to->origin));
    }
    if (to->origin != from.origin) std::erase_if(hop.headers, IsAuthorization);
    const int code = answer.response->Code();
    if (code == 301 || code == 302 || code == 303) hop.post = false;
    hop.url = to->text;
  }
}

}  // namespace kvt
