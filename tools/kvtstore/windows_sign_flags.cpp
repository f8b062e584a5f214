/*
 * Collects the options for signing Windows executables and words the report line about it. Define
 * binds four flags to the members, and Get, called once they are parsed, checks how they combine
 * and fills opt.sign_windows. That optional is the switch for everything after: left unset,
 * DescribeSigning returns an empty string.
 */
#include "windows_sign_flags.h"

#include "base/format.h"

namespace kvt::kvtstore {

using namespace kvt::publish;

// The flag set writes straight into the members, so this object has to stay alive until parsing is
// done.
void WindowsSignFlags::Define(FlagSet& fs) {
  fs.String("sign-windows", &cert_,
            Sprintf("Authenticode-sign every .exe and .dll of the components given with this "
                    "certificate (osslsigncode), before hashing: a PKCS#12 file (.p12, .pfx) or "
                    "a PEM file of the certificate chain; the password comes from "
                    "-sign-windows-pass-file or %s",
                    kSignPasswordVariable));
  fs.String("sign-windows-key", &key_,
            "PEM private key for a PEM -sign-windows certificate (default: the key in the "
            "certificate file itself)");
  fs.String("sign-windows-pass-file", &pass_file_,
            "file whose first line is the password of the -sign-windows certificate or key");
  fs.String("sign-timestamp", &timestamp_,
            "RFC 3161 timestamp server URL for the signatures, so they stay valid after the "
            "certificate expires");
}

std::optional<int> WindowsSignFlags::Get(const Command& c, PublishOptions& opt) const {
  // The other three flags mean nothing without a certificate, so giving one alone is a usage error
  // rather than being ignored.
  if (cert_.empty()) {
    if (!key_.empty() || !pass_file_.empty() || !timestamp_.empty()) {
      return UsageError(c,
                        "-sign-windows-key, -sign-windows-pass-file and -sign-timestamp "
                        "need -sign-windows CERT");
    }
    return std::nullopt;
  }
  if (!key_.empty() && IsPkcs12File(cert_)) {
    return UsageError(
        c, Sprintf("-sign-windows-key: %s is a PKCS#12 file, which holds its key", cert_));
  }
  WindowsSigning signing{.cert = cert_, .key = key_, .password = {}, .timestamp_url = timestamp_};
  // A dry run signs nothing, so it needs no password.
  if (!opt.target.dry_run) {
    // Read only after the flag checks, so wrong usage is reported before any password problem.
    auto password = SigningPassword(pass_file_);
    if (!password) return Failed(password.error());
    signing.password = std::move(*password);
  }
  opt.sign_windows = std::move(signing);
  return std::nullopt;
}

std::string DescribeSigning(const Published& out, const PublishOptions& opt) {
  if (!opt.sign_windows) return "";
  const SigningCounts& n = out.windows_signing;
  std::string text = Sprintf("%s %d Windows executables",
                             opt.target.dry_run ? "would sign" : "signed", n.signed_files);
  // Files that already carried a signature are counted apart from signed_files.
  if (n.already_signed > 0) {
    text += Sprintf(" (%d already signed, left as they are)", n.already_signed);
  }
  return text + "\n";
}

}  // namespace kvt::kvtstore
