/*
 * Makes the authority and server certificate by running openssl three times: a self-signed
 * authority, then a server key with its signing request, then the certificate issued from that
 * request. *out is filled only when all three succeed.
 */
#include "testing/test_ca.h"

#include <vector>

#include "testing/files.h"
#include "testing/run_binary.h"

namespace kvt::test {

bool MakeTestCA(const std::string& dir, TestCA* out, std::string* error) {
  const std::string ca_key = dir + "/ca.key";
  const std::string csr = dir + "/server.csr";
  const std::string ext = dir + "/server.ext";
  TestCA ca{.ca_file = dir + "/ca.pem", .cert_file = dir + "/cert.pem", .key_file = dir + "/key.pem"};
  // A two-level chain, as a real private authority issues: the server's
  // certificate is not itself the trusted one.
  WriteAll(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  // The order matters, as the last step reads files the first two wrote. -nodes leaves the private
  // keys unencrypted, so no passphrase is asked for.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-days", "2", "-subj", "/CN=kvt throw-away CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
       "-keyout", ca_key, "-out", ca.ca_file},
      {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-subj", "/CN=127.0.0.1", "-keyout", ca.key_file, "-out", csr},
      {"x509", "-req", "-in", csr, "-CA", ca.ca_file, "-CAkey", ca_key, "-CAcreateserial",
       "-days", "2", "-extfile", ext, "-out", ca.cert_file},
  };
  // The first failure ends the run; files already written stay in dir.
  for (const auto& args : steps) {
    const Ran ran = RunBinary(TestCA::kOpenSSL, args);
    if (ran.code != 0) {
      *error = "openssl " + args[0] + ": " + ran.err;
      return false;
    }
  }
  *out = std::move(ca);
  return true;
}

}  // namespace kvt::test
