// TestCA: a throw-away certificate authority and a server certificate it
// signed for 127.0.0.1, made with the openssl command for one test. No trust
// store has the authority, so a client trusts the server only when told of
// ca.pem.
#pragma once

#include <string>

namespace kvt::test {

struct TestCA {
  static constexpr const char* kOpenSSL = "/usr/bin/openssl";

  std::string ca_file;    // the authority's certificate (PEM)
  std::string cert_file;  // the server's certificate (PEM)
  std::string key_file;   // the server's private key (PEM)
};

// Makes the three files in the existing folder dir. On failure returns false
// and sets *error to openssl's complaint.
bool MakeTestCA(const std::string& dir, TestCA* out, std::string* error);

}  // namespace kvt::test
