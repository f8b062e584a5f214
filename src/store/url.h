// URL: an absolute URL with an authority ("scheme://host/path?query") taken
// apart, and its origin. The one parser both HTTP clients, HTTPSource and the
// redirect rules read URLs with, so that Linux and Windows accept, refuse and
// compare the same texts; plain text work without any system's URL API.
//
// The origin decides where an Authorization header may follow a redirect and
// where a POST may be redirected, so it is written in one normal form:
// "<scheme>://<host>[:<port>]" with scheme and host in lower case, the port
// left out when it is the scheme's default (80 for http, 443 for https) or
// empty, an IPv6 literal kept in its brackets, and any user name and
// password left out (they say who asks, not where the request goes).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt {

struct URL {
  std::string scheme;     // lower case
  std::string authority;  // as written: user name and password, host, port
  std::string host;       // as written; an IPv6 literal with its brackets
  int port = 0;           // the port given, else the scheme's default; 0 when neither
  std::string path;       // percent-encoded as written, dot segments removed; "/" when none
  std::string query;      // with its "?"; empty when the text had none
  std::string origin;     // the normal form above: "https://cdn.example:8443"
  // The whole URL: scheme, "://", authority, path and query. The fragment
  // is left out, since it never goes to a server.
  std::string text;
};

// Parses an absolute URL of any scheme that has an authority with a host.
// Fails with a fixed reason (never quoting the text, which may come from a
// server) when text holds a blank, a control character or a DEL, has no
// scheme or a malformed one, no "//" and host, a host with characters no
// host name has, a malformed IPv6 literal, or a port that is not a number
// up to 65535.
Result<URL> ParseURL(std::string_view text);

}  // namespace kvt
