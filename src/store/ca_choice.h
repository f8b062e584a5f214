// ChooseCA: the certificate authorities that a command's HTTPS requests
// trust besides the system's, from its -ca-file flag or else from the
// environment, the way the curl command-line tool reads it (libcurl itself
// reads no variable): CURL_CA_BUNDLE (a PEM file), else SSL_CERT_FILE (a PEM
// file) and SSL_CERT_DIR (a folder of hashed certificates), each when set.
// An empty variable counts as unset. The system's trust store is both a
// bundle and a folder of the same certificates (Debian's /etc/ssl/certs): a
// file given takes the bundle's place and a folder the folder's, so either
// alone adds to what the system trusts, as the bootstrapper's -ca-file does
// and as the curl tool does on Debian; SSL_CERT_FILE and SSL_CERT_DIR
// together replace it, as they do for OpenSSL. Over a transport that does
// not honour the environment (HonoursCAEnvironment) the flag alone counts.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kvt {

struct CAChoice {
  std::string ca_file;  // for HTTPClientOptions::ca_file; empty: none
  std::string ca_dir;   // for HTTPClientOptions::ca_dir; empty: none
};

// flag_file: the -ca-file flag's value, empty when not given; env: the
// process's environment ("NAME=VALUE" entries). Each file and folder chosen
// is checked at once (CheckCAFile, CheckCADir), so a wrong one is named for
// what it is before any request: "-ca-file FILE: <reason>", or
// "SSL_CERT_FILE FILE: <reason>" for a variable.
Result<CAChoice> ChooseCA(const std::string& flag_file, const std::vector<std::string>& env);

}  // namespace kvt
