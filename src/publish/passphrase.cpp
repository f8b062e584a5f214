#include "publish/passphrase.h"

#include <optional>

#include "base/format.h"
#include "crypto/passphrase_seal.h"
#include "platform/secret_input.h"
#include "platform/environment.h"

namespace kvt::publish {
namespace {

// Read through the seam's environment rather than getenv, which on Windows
// would hand over the text in the ANSI code page instead of UTF-8 and so
// give a different key than the same passphrase typed at the console.
std::optional<std::string> FromEnvironment() {
  std::vector<std::string> env = platform::CurrentEnvironment();
  std::optional<std::string> found = platform::FindEnv(env, kPassphraseVariable);
  for (std::string& entry : env) WipeSecret(entry.data(), entry.size());
  // An empty passphrase is no passphrase: the terminal is asked instead.
  if (found && found->empty()) found.reset();
  return found;
}

Error NoTerminal(std::string_view why) { return Errorf("%s; set %s", why, kPassphraseVariable); }

}  // namespace

Result<std::string> AskPassphrase(std::string_view path) {
  if (auto env = FromEnvironment()) return std::move(*env);
  if (!platform::CanReadSecret()) {
    return Fail(NoTerminal(
        Sprintf("%s is encrypted and there is no terminal to ask for its passphrase", path)));
  }
  auto line = platform::ReadSecretLine(Sprintf("Passphrase for %s: ", path));
  if (!line) return Fail(Wrap("passphrase", line.error()));
  return line;
}

Result<std::string> AskNewPassphrase(std::string_view path) {
  if (auto env = FromEnvironment()) return std::move(*env);
  if (!platform::CanReadSecret()) {
    return Fail(NoTerminal(Sprintf("no terminal to ask for a passphrase for %s", path)));
  }
  auto first = platform::ReadSecretLine(Sprintf("New passphrase for %s: ", path));
  if (!first) return Fail(Wrap("passphrase", first.error()));
  if (first->empty())
    return Fail("empty passphrase; a key file needs a passphrase to be encrypted");
  auto second = platform::ReadSecretLine("Same passphrase again: ");
  if (!second) {
    WipeSecret(first->data(), first->size());
    return Fail(Wrap("passphrase", second.error()));
  }
  const bool same = *first == *second;
  WipeSecret(second->data(), second->size());
  if (!same) {
    WipeSecret(first->data(), first->size());
    return Fail("the two passphrases differ; nothing written");
  }
  return first;
}

}  // namespace kvt::publish
