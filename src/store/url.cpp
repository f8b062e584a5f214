/*
 * Takes a URL apart from left to right: the whole text is checked for blanks first, then the
 * scheme ends at the first colon, the authority at the first "/", "?" or "#", and the path and
 * query follow. Each piece is a view into the caller's text until it has passed its check; the
 * result gets copies, so it outlives that text. The helpers keep nothing between calls, and the
 * first failed check ends the parse with its reason.
 */
#include "store/url.h"

#include <algorithm>
#include <cctype>

#include "store/url_reference.h"

namespace kvt {
namespace {

// Plain ranges instead of the <cctype> tests, so that no locale changes the answer and a byte past
// ASCII never matches.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // Host bytes past ASCII get here, and std::tolower is undefined for a negative char, hence the
  // unsigned parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool IsScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
  });
}

// A name as DNS and the hosts file know them, or a dotted IPv4 address.
// Bytes past ASCII are left to the transport (an international name); the
// punctuation a host name never has is refused here, as libcurl refuses it,
// so that it cannot be read one way by the origin and another by the
// transport.
bool IsRegName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

bool IsIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    // The last part has no dot after it; min turns npos into the rest of the text.
    const size_t end = std::min(s.find('.'), s.size());
    const std::string_view part = s.substr(0, end);
    // The length and digit checks come before std::stoi, which therefore sees one to three digits
    // and cannot throw. An empty part also refuses a trailing dot, as in "1.2.3.".
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), IsDigit) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    if (end == s.size()) return parts == 4;
    s.remove_prefix(end + 1);
  }
}

// The 16-bit groups of one side of an IPv6 address's "::", counted into
// groups; an IPv4 address counts two and may end the address only.
bool CountGroups(std::string_view s, bool may_end_in_ipv4, int& groups) {
  groups = 0;
  // Nothing on this side of the "::", as on the left of "::1".
  if (s.empty()) return true;
  while (true) {
    const size_t end = std::min(s.find(':'), s.size());
    const std::string_view group = s.substr(0, end);
    if (end == s.size() && may_end_in_ipv4 && group.find('.') != std::string_view::npos) {
      groups += 2;
      return IsIPv4(group);
    }
    if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), IsHex)) {
      return false;
    }
    ++groups;
    if (end == s.size()) return true;
    s.remove_prefix(end + 1);
  }
}

// The inside of "[...]": an IPv6 address, optionally with a zone
// ("%25eth0", RFC 6874).
bool IsIPv6Literal(std::string_view s) {
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
    const std::string_view zone = s.substr(pct);
    // A size of 3 is "%25" with no zone name after it.
    if (!zone.starts_with("%25") || zone.size() == 3 ||
        !std::all_of(zone.begin() + 3, zone.end(), [](char c) {
          return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
        })) {
      return false;
    }
    s = s.substr(0, pct);
  }
  const size_t gap = s.find("::");
  int left = 0;
  int right = 0;
  if (gap == std::string_view::npos) return CountGroups(s, true, left) && left == 8;
  // Searching from gap + 1, not gap + 2, also refuses ":::".
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  // At most 7, since the "::" itself has to stand for at least one of the eight groups.
  return CountGroups(s.substr(0, gap), false, left) && CountGroups(s.substr(gap + 2), true, right) &&
         left + right <= 7;
}

int DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Compared as unsigned: where char is signed, bytes past ASCII would be negative and
        // refused as control characters.
        return b <= 0x20 || b == 0x7f;
      })) {
    return Fail("blank or control character in the URL");
  }
  const size_t colon = text.find(':');
  // A colon after "/", "?" or "#" belongs to a later part, as in "/a:b". "cdn.example:80/x" passes
  // here, its host read as a scheme, and fails below for want of "//".
  if (colon == std::string_view::npos || colon == 0 ||
      text.substr(0, colon).find_first_of("/?#") != std::string_view::npos) {
    return Fail("no URL scheme given");
  }
  if (!IsScheme(text.substr(0, colon))) return Fail("bad scheme");
  if (text.substr(colon + 1, 2) != "//") return Fail("no host part in the URL");

  URL url;
  url.scheme = Lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  // The last "@" ends the user part, so an earlier one cannot move the host.
  const size_t at = authority.rfind('@');
  std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host;
  std::string_view port;
  // Brackets are handled first, because the colons inside them do not start a port.
  if (host_port.starts_with('[')) {
    const size_t close = host_port.find(']');
    if (close == std::string_view::npos || !IsIPv6Literal(host_port.substr(1, close - 1))) {
      return Fail("bad IPv6 address");
    }
    host = host_port.substr(0, close + 1);
    port = host_port.substr(close + 1);
    if (!port.empty() && port.front() != ':') return Fail("bad port number");
  } else {
    const size_t port_colon = std::min(host_port.find(':'), host_port.size());
    host = host_port.substr(0, port_colon);
    port = host_port.substr(port_colon);
    if (host.empty()) return Fail("no host part in the URL");
    if (!IsRegName(host)) return Fail("bad host name");
  }
  if (!port.empty()) port.remove_prefix(1);  // the ":"
  url.port = DefaultPort(url.scheme);
  if (!port.empty()) {
    // Five digits at most keep std::stoi from overflowing; 65536 to 99999 are caught by the range
    // check after it.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) {
      return Fail("bad port number");
    }
    url.port = std::stoi(std::string(port));
    if (url.port > 65535) return Fail("bad port number");
  }

  const size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  url.path = RemoveDotSegments(rest.substr(0, path_end));
  if (url.path.empty()) url.path = "/";
  rest.remove_prefix(path_end);
  // A "?" inside the fragment never gets here, as rest then starts with "#".
  if (rest.starts_with('?')) url.query = std::string(rest.substr(0, std::min(rest.find('#'), rest.size())));

  url.authority = std::string(authority);
  url.host = std::string(host);
  // Built from host, not authority, which still carries the user name and password.
  url.origin = url.scheme + "://" + Lower(host);
  if (!port.empty() && url.port != DefaultPort(url.scheme)) {
    url.origin += ":" + std::to_string(url.port);
  }
  url.text = url.scheme + "://" + url.authority + url.path + url.query;
  return url;
}

}  // namespace kvt
