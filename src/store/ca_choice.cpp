/*
 * Picks the certificate file and folder for a command's requests, from the flag first and then
 * from the environment, checking each path before it is stored. The first failed check ends the
 * choice with an error that names the path's origin.
 */
#include "store/ca_choice.h"

#include <optional>

#include "base/format.h"
#include "platform/environment.h"
#include "store/http_client.h"

namespace kvt {
namespace {

std::optional<std::string> Variable(const std::vector<std::string>& env, std::string_view name) {
  auto value = platform::FindEnv(env, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Status Checked(std::string_view origin, const std::string& path, Status ok) {
  if (!ok) return Fail(Sprintf("%s %s: %s", origin, path, ok.error().text()));
  return {};
}

}  // namespace

Result<CAChoice> ChooseCA(const std::string& flag_file, const std::vector<std::string>& env) {
  CAChoice choice;
  if (!flag_file.empty()) {
    TRY(Checked("-ca-file", flag_file, CheckCAFile(flag_file)));
    choice.ca_file = flag_file;
    return choice;
  }
  // Comes after the flag, which counts over either kind of transport; here the variables are not
  // even read.
  if (!HonoursCAEnvironment()) return choice;
  if (auto bundle = Variable(env, "CURL_CA_BUNDLE")) {
    TRY(Checked("CURL_CA_BUNDLE", *bundle, CheckCAFile(*bundle)));
    choice.ca_file = std::move(*bundle);
    // Returning here leaves the SSL_ pair unread, so a bad path in it cannot fail the command.
    return choice;
  }
  if (auto file = Variable(env, "SSL_CERT_FILE")) {
    TRY(Checked("SSL_CERT_FILE", *file, CheckCAFile(*file)));
    choice.ca_file = std::move(*file);
  }
  if (auto dir = Variable(env, "SSL_CERT_DIR")) {
    TRY(Checked("SSL_CERT_DIR", *dir, CheckCADir(*dir)));
    choice.ca_dir = std::move(*dir);
  }
  return choice;
}

}  // namespace kvt
