/*
 * Finds the system's certificate folder from libcurl's own build information and checks the paths
 * a user gives, for the build where libcurl carries the requests.
 */
#include "store/curl_ca.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/fs.h"
#include "store/http_client.h"

namespace kvt {

std::string SystemCAPath() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // age tells which fields the running libcurl fills in, so an older one gets a fixed folder and
  // its path fields are not read.
  if (info == nullptr || info->age < CURLVERSION_NINTH) return "/etc/ssl/certs";
  if (info->capath != nullptr && *info->capath != '\0') return info->capath;
  if (info->cainfo != nullptr) {
    const std::string bundle = info->cainfo;
    const size_t slash = bundle.rfind('/');
    // A bundle at /etc/ssl/certs/ca-certificates.crt gives /etc/ssl/certs; one directly under the
    // root gives no folder.
    if (slash != std::string::npos && slash > 0) return bundle.substr(0, slash);
  }
  return "";
}

std::string_view PrivateCAHint() {
  return "if the store uses a private certificate authority, give its certificate with -ca-file";
}

Status CheckCADir(const std::string& path) {
  if (!platform::IsDir(path)) return Fail("not a folder");
  return {};
}

bool HonoursCAEnvironment() { return true; }

Status CheckCAFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(std::strerror(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(std::strerror(errno));
  // The BEGIN line is the whole test; the certificate's contents are not decoded here.
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Fail("no PEM certificate in the file");
  }
  return {};
}

}  // namespace kvt
