// Key files of the store publisher. A key pair is two text files:
//
//   FILE      a private key, plain or encrypted (below); created with mode
//             0600 and refused when group or others may read or write it
//   FILE.pub  "kvtstore ed25519 public key\n" and the public key as 64 hex
//             digits and "\n"
//
// A plain private key file is "kvtstore ed25519 private key\n" and the
// 32-byte seed as 64 lower-case hex digits and "\n". An encrypted one keeps
// the seed sealed under a passphrase and the public key in clear, so that
// the key can be named (init, rotate-root) without the passphrase:
//
//   kvtstore ed25519 private key, encrypted
//   public-key <64 hex digits>
//   kdf scrypt N=<N> r=8 p=<p>
//   sealed aes-256-gcm salt=<32 hex digits> nonce=<24 hex digits> box=<96 hex digits>
//
// N (a power of two from 2 to 2^20) and p (1 to 16) are decimal; hex is
// lower case; every line ends in "\n". The AES-256 key is scrypt's 32 bytes
// from the passphrase (as UTF-8) and the salt; the box is the encrypted seed
// followed by the 16-byte tag; the associated data are the first three
// lines exactly as above. So a changed public key or cost is refused like a
// wrong passphrase when the key is used (a changed salt, nonce or box
// breaks the tag anyway).
//
// The first line tells the kinds apart, so a private key is never taken for
// a public one. Seeds are never printed; errors name files, not their
// content. Call from one thread at a time when a passphrase may be asked.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/passphrase_seal.h"
#include "publish/passphrase.h"
#include "release/bytes32.h"
#include "release/signer.h"

namespace kvt::publish {

inline constexpr std::string_view kPrivateKeyLabel = "kvtstore ed25519 private key";
inline constexpr std::string_view kEncryptedPrivateKeyLabel =
    "kvtstore ed25519 private key, encrypted";
inline constexpr std::string_view kPublicKeyLabel = "kvtstore ed25519 public key";

// A new key from the system's strong random source.
Result<SigningKey> NewKey();

// Writes the pair as path (mode 0600) and path + ".pub", creating their
// folder when missing. Refuses to replace
// either file: a key that signed a store must not be lost to a typo. Each
// file is created new, never through a link: a private key is never
// written where a link chose.
Status WriteKeyPair(std::string_view path, const SigningKey& key);

// Fails, naming the file, when path or path + ".pub" exists as anything (a
// link that leads nowhere too): what WriteKeyPair refuses, for callers that
// ask before doing work for nothing.
Status RefuseExistingPair(std::string_view path);

// WriteKeyPair with the private key encrypted under passphrase (not empty).
// The default cost takes a fraction of a second and 64 MiB each time the
// key is used; tests may pass a cheaper one, which the file records.
Status WriteEncryptedKeyPair(std::string_view path, const SigningKey& key,
                             std::string_view passphrase, const ScryptCost& cost = {});

// Reads a private key file, plain or encrypted; an encrypted one takes its
// passphrase from passphrase (the one-argument form: AskPassphrase). Fails,
// naming path, for a file open to other users (with the chmod that fixes
// it), a public key file, a wrong passphrase or a damaged file.
Result<SigningKey> ReadPrivateKey(std::string_view path);
Result<SigningKey> ReadPrivateKey(std::string_view path, const PassphraseSource& passphrase);

// Whether path is a readable private key file, plain or encrypted (by its
// first line).
bool IsPrivateKeyFile(std::string_view path);

// A public key named by arg: 64 hex digits, or a public or private key file
// (never asks for a passphrase). Refuses any key the verifier would refuse
// (Ed25519PublicKeyAcceptable), so no store ever trusts one.
Result<Bytes32> ReadPublicKey(std::string_view arg);

// 64 hex digits (either case) as 32 bytes.
Result<Bytes32> ParseHex32(std::string_view text);

}  // namespace kvt::publish
