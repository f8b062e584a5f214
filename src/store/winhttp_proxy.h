// The answer to a proxy's 407 over WinHTTP. A company proxy that asks for
// Negotiate or NTLM expects the logged-on user's Windows credentials, as
// the user's browser gives them without a question; WinHTTP gives them only
// when told to, once per challenge. Any other scheme (Basic, Digest) would
// need a name and password that this program has no way to ask for, so the
// 407 then stands, and its text names the proxy and what it asked for.
#pragma once

// Winsock's header before the others: windows.h would bring the old one,
// and winhttp.h declares WINHTTP_CONNECTION_INFO only after it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <string>

namespace kvt {

// Sets the logged-on user's credentials on request, whose answer was a 407,
// when the proxy offers Negotiate (preferred) or NTLM. True when they were
// set: the request is to be sent again, which answers the challenge.
bool OfferLogonCredentials(HINTERNET request);

// TransportAnswer::proxy_refusal for request, whose answer (after
// credentials were offered, or not) is a 407: "from proxy
// <address>:<port>" and why the proxy was not satisfied.
std::string ProxyRefusal(HINTERNET request, bool offered);

}  // namespace kvt
