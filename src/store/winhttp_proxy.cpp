#include "store/winhttp_proxy.h"

#include <ws2tcpip.h>

#include <string_view>
#include <vector>

#include "base/format.h"
#include "platform/windows/win32.h"

namespace kvt {
namespace {

// The schemes that a 407 answer to request offers, WINHTTP_AUTH_SCHEME_
// bits; 0 when it offers none or the challenge is not the proxy's.
DWORD ProxySchemes(HINTERNET request) {
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  if (!::WinHttpQueryAuthSchemes(request, &supported, &first, &target) ||
      target != WINHTTP_AUTH_TARGET_PROXY) {
    return 0;
  }
  return supported;
}

// The address and port of the proxy that request is connected to, as
// "10.0.0.1:3128" or "[fd00::1]:3128"; empty when WinHTTP does not tell.
std::string ProxyAddress(HINTERNET request) {
  WINHTTP_CONNECTION_INFO info{};
  info.cbSize = sizeof info;
  DWORD size = sizeof info;
  if (!::WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) return {};
  wchar_t text[INET6_ADDRSTRLEN] = {};
  const auto& remote = info.RemoteAddress;
  if (remote.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(remote);
    if (::InetNtopW(AF_INET, &in.sin_addr, text, INET6_ADDRSTRLEN) == nullptr) return {};
    return Sprintf("%s:%d", platform::win::Narrow(text), ntohs(in.sin_port));
  }
  if (remote.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(remote);
    if (::InetNtopW(AF_INET6, &in6.sin6_addr, text, INET6_ADDRSTRLEN) == nullptr) return {};
    return Sprintf("[%s]:%d", platform::win::Narrow(text), ntohs(in6.sin6_port));
  }
  return {};
}

// "Basic", "Basic or Digest": the schemes of bits that this program
// cannot answer.
std::string SchemeNames(DWORD bits) {
  std::vector<std::string_view> names;
  if ((bits & WINHTTP_AUTH_SCHEME_BASIC) != 0) names.emplace_back("Basic");
  if ((bits & WINHTTP_AUTH_SCHEME_DIGEST) != 0) names.emplace_back("Digest");
  if ((bits & WINHTTP_AUTH_SCHEME_PASSPORT) != 0) names.emplace_back("Passport");
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

bool OfferLogonCredentials(HINTERNET request) {
  const DWORD schemes = ProxySchemes(request);
  const DWORD scheme = (schemes & WINHTTP_AUTH_SCHEME_NEGOTIATE) != 0
                           ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                       : (schemes & WINHTTP_AUTH_SCHEME_NTLM) != 0 ? WINHTTP_AUTH_SCHEME_NTLM
                                                                   : 0;
  if (scheme == 0) return false;
  // The default policy gives the user's credentials only to hosts on the
  // intranet, and a proxy is not always taken for one. The policy covers
  // this request alone, which goes to this proxy; each redirect is a request
  // of its own.
  DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
  (void)::WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy);
  return ::WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                                 nullptr) != 0;
}

std::string ProxyRefusal(HINTERNET request, bool offered) {
  const std::string address = ProxyAddress(request);
  std::string text = address.empty() ? "from the proxy" : "from proxy " + address;
  if (offered) return text + ": it did not accept the logged-on user's Windows credentials";
  const DWORD schemes = ProxySchemes(request);
  if ((schemes & (WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM)) != 0) {
    return text + ": the logged-on user's Windows credentials could not be offered to it";
  }
  if (const std::string names = SchemeNames(schemes); !names.empty()) {
    return text + ": it asks for " + names +
           " authentication; only a proxy that takes the logged-on user's Windows credentials "
           "(Negotiate or NTLM) can be passed";
  }
  return text;
}

}  // namespace kvt
