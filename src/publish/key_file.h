// Key files of the store publisher. A key pair is two text files:
//
//   FILE      "kvtstore ed25519 private key\n" and the 32-byte seed as 64
//             lower-case hex digits and "\n"; created with mode 0600
//   FILE.pub  "kvtstore ed25519 public key\n" and the public key as 64 hex
//             digits and "\n"
//
// The first line tells the two apart, so a private key is never taken for a
// public one. Seeds are never printed; errors name files, not their content.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "release/bytes32.h"
#include "release/signer.h"

namespace kvt::publish {

inline constexpr std::string_view kPrivateKeyLabel = "kvtstore ed25519 private key";
inline constexpr std::string_view kPublicKeyLabel = "kvtstore ed25519 public key";

// A new key from the system's strong random source; draws again for the rare
// seed whose public key the verifier would refuse.
Result<SigningKey> NewKey();

// Writes the pair as path (mode 0600) and path + ".pub", creating their
// folder when missing. Refuses to replace
// either file: a key that signed a store must not be lost to a typo.
Status WriteKeyPair(std::string_view path, const SigningKey& key);

// Reads a private key file.
Result<SigningKey> ReadPrivateKey(std::string_view path);

// Whether path is a readable private key file (by its first line).
bool IsPrivateKeyFile(std::string_view path);

// A public key named by arg: 64 hex digits, or a public or private key file.
Result<Bytes32> ReadPublicKey(std::string_view arg);

// 64 hex digits (either case) as 32 bytes.
Result<Bytes32> ParseHex32(std::string_view text);

}  // namespace kvt::publish
