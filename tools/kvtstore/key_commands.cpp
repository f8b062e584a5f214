/*
 * Creates signing key pairs: a single one at a chosen path, or one for each role in a folder.
 * RunKeygen settles where the key comes from, then whether it is written plain or under a
 * passphrase. RunDemoKeys names its files with RoleKeyFile, the same helper that resolves -keys
 * DIR, so the folder can be passed straight to the other commands. The reports hold public values
 * and paths, not the private half.
 */
#include "command.h"
#include "commands.h"

#include "base/format.h"
#include "platform/fs.h"
#include "crypto/passphrase_seal.h"
#include "publish/key_file.h"
#include "publish/passphrase.h"
#include "release/content_address.h"

namespace kvt::kvtstore {

using namespace kvt::publish;

int RunKeygen(const Command& c, Args args) {
  FlagSet fs;
  std::string out, from;
  bool encrypt = false;
  fs.String("out", &out,
            "the private key file to create (mode 0600); the public key goes to FILE.pub");
  fs.Bool("encrypt", &encrypt,
          "encrypt the private key under a passphrase: " + std::string(kPassphraseVariable) +
              ", or asked twice on the terminal");
  fs.String("from", &from,
            "with -encrypt: the existing private key file to write encrypted, instead of a new key");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (out.empty() || !rest.empty()) return UsageError(c, "want -out FILE and nothing else");
  if (!from.empty() && !encrypt) return UsageError(c, "-from works only with -encrypt");
  // Both sources give the same result type, so the writing below need not know whether the key is
  // new. The check above keeps -from out of the plain branch, so an existing key is not written
  // out unencrypted.
  auto key = from.empty() ? NewKey() : ReadPrivateKey(from);
  if (!key) return Failed(key.error());
  if (encrypt) {
    // Refused before asking, so nobody types a passphrase for nothing.
    if (auto st = RefuseExistingPair(out); !st) return Failed(st.error());
    auto passphrase = AskNewPassphrase(out);
    if (!passphrase) return Failed(passphrase.error());
    const Status st = WriteEncryptedKeyPair(out, *key, *passphrase);
    // Wiped before the status is looked at, so the passphrase is cleared on the failure path too.
    WipeSecret(passphrase->data(), passphrase->size());
    if (!st) return Failed(st.error());
  } else if (auto st = WriteKeyPair(out, *key); !st) {
    return Failed(st.error());
  }
  Print(stdout, Sprintf("public key: %s\nkey id: %s\nwrote %s (private, %smode 0600) and %s.pub\n",
                        Hex(key->public_key), Hex(key->key_id), out,
                        encrypt ? "encrypted, " : "", out));
  return 0;
}

int RunDemoKeys(const Command& c, Args args) {
  FlagSet fs;
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (rest.size() != 1) return UsageError(c, "want one folder");
  const std::string& dir = rest[0];
  // All four paths are checked before anything is created: if only targets.key exists, the command
  // stops with no folder and no other role's key made.
  for (const RoleName& r : kRoleNames) {
    const std::string path = RoleKeyFile(dir, r);
    if (auto st = RefuseExistingPair(path); !st) return Failed(st.error());
  }
  if (auto st = platform::MakeDirs(dir); !st) return Failed(st.error());
  std::string report;
  for (const RoleName& r : kRoleNames) {
    const std::string path = RoleKeyFile(dir, r);
    auto key = NewKey();
    if (!key) return Failed(key.error());
    if (auto st = WriteKeyPair(path, *key); !st) return Failed(st.error());
    report += Sprintf("%s key id %s (%s)\n", RoleString(r.role), Hex(key->key_id), path);
  }
  Print(stdout, report);
  return 0;
}

}  // namespace kvt::kvtstore
