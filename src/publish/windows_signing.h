// Authenticode signing of a release's Windows executables: every .exe and
// .dll of the components given to publish is signed with osslsigncode
// before it is hashed, so the engine targets name the signed bytes and
// clients install a signed program (virus scanners and SmartScreen take an
// unsigned program that another program downloaded for a dropper). The
// component folders are never changed: each file is signed into a copy in a
// temporary folder of the publisher's, and the copy is what gets hashed and
// stored. A file that already carries a signature (a vendor's DLL) is left
// as it is. A signature holds its signing time, so signing the same file
// twice gives two different files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publish/objects.h"

namespace kvt::publish {

class PublishProgress;

// Where the password of the signing certificate comes from when no
// password file is given.
inline constexpr std::string_view kSignPasswordVariable = "KVTSTORE_SIGN_PASSWORD";

// The program that signs, found in PATH.
inline constexpr const char* kSignProgram = "osslsigncode";

struct WindowsSigning {
  // A PKCS#12 file (.p12 or .pfx) holding the certificate chain and the
  // key, or a PEM file of the certificate chain (with the key in it too
  // unless key names another PEM file).
  std::string cert;
  std::string key;
  // Of the PKCS#12 file or of an encrypted PEM key; empty for none. Given
  // to osslsigncode on its standard input, never on its command line.
  std::string password;
  // An RFC 3161 timestamp server, so the signatures stay valid after the
  // certificate expires; empty for none.
  std::string timestamp_url;
};

// Whether a component file's path names a Windows executable or DLL: it
// ends in ".exe" or ".dll", in any letter case.
bool IsWindowsExecutableName(std::string_view path);

// Whether cert names a PKCS#12 file (by its extension, .p12 or .pfx in any
// letter case) rather than PEM.
bool IsPkcs12File(std::string_view cert);

// The signing password: the first line of pass_file when one is given (a
// file that other users may read is refused), else kSignPasswordVariable,
// else empty.
Result<std::string> SigningPassword(std::string_view pass_file);

// The publisher's temporary folder of signed copies, under the system's
// temporary folder. It holds the bytes that publish stores, so it must
// live until the objects are in the store; it is removed, with everything
// in it, when destroyed. Empty until the first copy is needed.
class SignedCopies {
 public:
  SignedCopies() = default;
  SignedCopies(SignedCopies&& other) noexcept;
  SignedCopies& operator=(SignedCopies&&) = delete;
  SignedCopies(const SignedCopies&) = delete;
  ~SignedCopies();

  // The folder, made at the first call.
  Result<std::string> Dir();

 private:
  std::string dir_;
};

struct SigningCounts {
  int64_t signed_files = 0;    // signed into copies (on a dry run: that would be)
  int64_t already_signed = 0;  // carried a signature already, left as they are
};

// Signs every Windows executable of comps (listed, not hashed yet: see
// ListComponents) into copies and points its disk at the copy. Checks
// first, for all of them, that each is a PE file, and the key files (a
// private key that other users may read is refused); osslsigncode's
// complaint about a file fails the whole with the file named. dry_run: the
// checks and the counts only, nothing signed. Signs several files at once;
// progress (may be null) shows the "sign" phase.
Result<SigningCounts> SignWindowsFiles(const WindowsSigning& signing,
                                       std::vector<ScannedComponent>& comps, bool dry_run,
                                       SignedCopies& copies, PublishProgress* progress);

}  // namespace kvt::publish
