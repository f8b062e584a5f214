#include "publish/key_file.h"

#include <bit>
#include <charconv>
#include <optional>
#include <span>
#include <vector>

#include "base/format.h"
#include "crypto/random.h"
#include "platform/file_kind.h"
#include "platform/file_mode.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "release/content_address.h"
#include "base/hex.h"
#include "release/key_id.h"

namespace kvt::publish {
namespace {

// The largest scrypt cost a key file may ask for: 2^20 takes 1 GiB, so a
// damaged or hostile file cannot make the publisher allocate without bound.
constexpr uint32_t kMaxLog2N = 20;

// The lines of a key file, trailing white space (such as CRLF line ends
// from an editor) and trailing empty lines dropped. A plain private key's
// lines hold its seed, so they are wiped when they go.
struct KeyLines {
  std::vector<std::string> lines;

  explicit KeyLines(std::string_view data) {
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      std::string_view line = data.substr(0, nl);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      lines.emplace_back(line);
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
  }
  ~KeyLines() {
    for (std::string& l : lines) WipeSecret(l.data(), l.size());
  }
  KeyLines(const KeyLines&) = delete;
  KeyLines& operator=(const KeyLines&) = delete;

  std::string_view label() const { return lines.empty() ? std::string_view() : lines[0]; }
};

// A whole key file's text, wiped when it goes.
struct FileText {
  std::string data;
  ~FileText() { WipeSecret(data.data(), data.size()); }
};

// The parts of an encrypted private key file.
struct EncryptedKey {
  Bytes32 public_key{};
  ScryptCost cost;
  Sealed sealed;
};

// The first three lines, which are also the associated data of the seal.
std::string AssociatedData(const Bytes32& public_key, const ScryptCost& cost) {
  return Sprintf("%s\npublic-key %s\nkdf scrypt N=%d r=%d p=%d\n", kEncryptedPrivateKeyLabel,
                 Hex(public_key), uint64_t{1} << cost.log2_n, cost.r, cost.p);
}

std::string FormatEncrypted(const EncryptedKey& k) {
  return AssociatedData(k.public_key, k.cost) +
         Sprintf("sealed aes-256-gcm salt=%s nonce=%s box=%s\n", Hex(k.sealed.salt),
                 Hex(k.sealed.nonce), Hex(k.sealed.box));
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

// The value of "name=value" as a decimal number.
std::optional<uint64_t> Number(std::string_view field, std::string_view name) {
  if (!field.starts_with(name) || field.size() <= name.size() + 1 || field[name.size()] != '=')
    return std::nullopt;
  field.remove_prefix(name.size() + 1);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return v;
}

bool HexField(std::string_view field, std::string_view name, std::span<uint8_t> out) {
  if (!field.starts_with(name) || field.size() <= name.size() || field[name.size()] != '=')
    return false;
  return ParseHex(field.substr(name.size() + 1), out);
}

// Parses the lines of an encrypted private key file. Only the exact form
// WriteEncryptedKeyPair writes is accepted, so the associated data the seal
// was made with is always what AssociatedData rebuilds.
std::optional<EncryptedKey> ParseEncrypted(const KeyLines& k) {
  if (k.lines.size() != 4 || !k.lines[1].starts_with("public-key ")) return std::nullopt;
  EncryptedKey out;
  if (!ParseHex(std::string_view(k.lines[1]).substr(11), out.public_key)) return std::nullopt;

  const auto kdf = Fields(k.lines[2]);
  if (kdf.size() != 5 || kdf[0] != "kdf" || kdf[1] != "scrypt") return std::nullopt;
  const auto n = Number(kdf[2], "N"), r = Number(kdf[3], "r"), p = Number(kdf[4], "p");
  if (!n || !r || !p || *n < 2 || *n > (uint64_t{1} << kMaxLog2N) || (*n & (*n - 1)) != 0 ||
      *r > 64 || *p > 64)
    return std::nullopt;
  out.cost.log2_n = static_cast<uint32_t>(std::countr_zero(*n));
  out.cost.r = static_cast<uint32_t>(*r);
  out.cost.p = static_cast<uint32_t>(*p);
  if (!ScryptCostSupported(out.cost)) return std::nullopt;

  const auto sealed = Fields(k.lines[3]);
  out.sealed.box.resize(sizeof(Ed25519Seed) + kSealTagSize);
  if (sealed.size() != 5 || sealed[0] != "sealed" || sealed[1] != "aes-256-gcm" ||
      !HexField(sealed[2], "salt", out.sealed.salt) ||
      !HexField(sealed[3], "nonce", out.sealed.nonce) ||
      !HexField(sealed[4], "box", out.sealed.box))
    return std::nullopt;
  // Anything but the canonical text (upper-case hex, leading zeros) would
  // make a different associated data; refuse it here with a clear message.
  const std::string ad = AssociatedData(out.public_key, out.cost);
  if (ad != k.lines[0] + "\n" + k.lines[1] + "\n" + k.lines[2] + "\n") return std::nullopt;
  return out;
}

// A private key must be the owner's alone; a key others can read is as good
// as published, and one others can write could be swapped for theirs.
Status RequireOwnerOnly(std::string_view path) {
  auto open = platform::OpenToOtherUsers(path);
  if (!open) return Fail(Wrap("private key", open.error()));
  if (!*open) return {};
  const uint32_t mode = **open;
  const char* how = (mode & 044) == 0   ? "writable"
                    : (mode & 022) == 0 ? "readable"
                                        : "readable and writable";
  const std::string octal = {'0', static_cast<char>('0' + (mode >> 6 & 7)),
                             static_cast<char>('0' + (mode >> 3 & 7)),
                             static_cast<char>('0' + (mode & 7))};
  return Fail(
      Errorf("%s is %s by other users (mode %s); run chmod 600 %s", path, how, octal, path));
}

Error UnusablePublicKey(std::string_view arg) {
  return Errorf(
      "key %s: not a usable Ed25519 public key (small-order or not a canonical curve point)", arg);
}

Result<SigningKey> DecryptKey(std::string_view path, const KeyLines& k,
                              const PassphraseSource& passphrase) {
  const auto parsed = ParseEncrypted(k);
  if (!parsed) return Fail(Errorf("%s: damaged private key", path));
  TRY_ASSIGN(std::string pass, passphrase(path));
  Ed25519Seed seed{};
  const Status opened = OpenWithPassphrase(
      pass, parsed->cost, AssociatedData(parsed->public_key, parsed->cost), parsed->sealed, seed);
  WipeSecret(pass.data(), pass.size());
  if (!opened) {
    // The seal cannot tell a wrong passphrase from a changed file; any other
    // failure (such as memory for scrypt) is passed on as it is.
    if (opened.error().text() == "wrong passphrase (or damaged data)") {
      return Fail(Errorf("%s: wrong passphrase (or damaged key file)", path));
    }
    return Fail(Wrap(path, opened.error()));
  }
  auto key = SigningKey::FromSeed(seed);
  WipeSecret(seed.data(), seed.size());
  if (!key || key->public_key != parsed->public_key) {
    return Fail(Errorf("%s: damaged private key", path));
  }
  return key;
}

Result<SigningKey> ReadPrivateKeyText(std::string_view path, const KeyLines& k,
                                      const PassphraseSource& passphrase) {
  if (k.label() == kPublicKeyLabel) {
    return Fail(Errorf("%s is a public key file; signing needs the private key file", path));
  }
  if (k.label() != kPrivateKeyLabel && k.label() != kEncryptedPrivateKeyLabel)
    return Fail(Errorf("%s is not a kvtstore private key file", path));
  TRY(RequireOwnerOnly(path));
  if (k.label() == kEncryptedPrivateKeyLabel) return DecryptKey(path, k, passphrase);
  Bytes32 seed{};
  if (k.lines.size() != 2 || !ParseHex(k.lines[1], seed)) {
    return Fail(Errorf("%s: damaged private key", path));
  }
  auto key = SigningKey::FromSeed(seed);
  WipeSecret(seed.data(), seed.size());
  if (!key) return Fail(Errorf("%s: unusable private key", path));
  return key;
}

Status CheckNewPair(std::string_view path) {
  TRY(RefuseExistingPair(path));
  return platform::MakeDirs(platform::DirName(path));
}

Status WritePair(std::string_view path, std::string_view private_text, const Bytes32& public_key) {
  TRY(platform::CreateFileDurably(path, private_text, 0600));
  return platform::CreateFileDurably(std::string(path) + ".pub",
                                    std::string(kPublicKeyLabel) + "\n" + Hex(public_key) + "\n",
                                    0644);
}

}  // namespace

Status RefuseExistingPair(std::string_view path) {
  const std::string priv(path), pub = priv + ".pub";
  for (const std::string& p : {priv, pub}) {
    // Not followed: a link that leads nowhere is there too.
    if (platform::EntryKind(p).has_value()) {
      return Fail(Errorf("%s already exists; refusing to replace a key", p));
    }
  }
  return {};
}

Result<Bytes32> ParseHex32(std::string_view text) {
  Bytes32 out{};
  if (!ParseHex(text, out)) return Fail(Error("not 64 hex digits"));
  return out;
}

Result<SigningKey> NewKey() {
  Ed25519Seed seed;
  RandomBytes(seed);
  auto key = SigningKey::FromSeed(seed);
  WipeSecret(seed.data(), seed.size());
  return key;
}

Status WriteKeyPair(std::string_view path, const SigningKey& key) {
  TRY(CheckNewPair(path));
  FileText text{std::string(kPrivateKeyLabel) + "\n" + Hex(key.seed) + "\n"};
  return WritePair(path, text.data, key.public_key);
}

Status WriteEncryptedKeyPair(std::string_view path, const SigningKey& key,
                             std::string_view passphrase, const ScryptCost& cost) {
  if (passphrase.empty()) return Fail("an encrypted key needs a passphrase that is not empty");
  if (!ScryptCostSupported(cost) || cost.log2_n > kMaxLog2N) {
    return Fail(Errorf("scrypt cost N=2^%d r=%d p=%d is not one a key file may use", cost.log2_n,
                       cost.r, cost.p));
  }
  TRY(CheckNewPair(path));
  EncryptedKey k;
  k.public_key = key.public_key;
  k.cost = cost;
  TRY_ASSIGN(k.sealed,
             SealWithPassphrase(passphrase, cost, AssociatedData(key.public_key, cost), key.seed));
  return WritePair(path, FormatEncrypted(k), key.public_key);
}

Result<SigningKey> ReadPrivateKey(std::string_view path) {
  return ReadPrivateKey(path, AskPassphrase);
}

Result<SigningKey> ReadPrivateKey(std::string_view path, const PassphraseSource& passphrase) {
  auto data = platform::ReadFile(path);
  if (!data) return Fail(Wrap("private key", data.error()));
  const FileText text{std::move(*data)};
  const KeyLines lines(text.data);
  return ReadPrivateKeyText(path, lines, passphrase);
}

bool IsPrivateKeyFile(std::string_view path) {
  auto data = platform::ReadFile(path);
  if (!data) return false;
  const FileText text{std::move(*data)};
  const KeyLines lines(text.data);
  return lines.label() == kPrivateKeyLabel || lines.label() == kEncryptedPrivateKeyLabel;
}

Result<Bytes32> ReadPublicKey(std::string_view arg) {
  if (!platform::FileExists(arg)) {
    auto hex = ParseHex32(arg);
    if (!hex)
      return Fail(Errorf("key %s: no such file, and not 64 hex digits of a public key", arg));
    if (!Ed25519PublicKeyAcceptable(*hex)) return Fail(UnusablePublicKey(arg));
    return *hex;
  }
  auto data = platform::ReadFile(arg);
  if (!data) return Fail(Wrap("public key", data.error()));
  const FileText text{std::move(*data)};
  const KeyLines k(text.data);
  Bytes32 pub{};
  if (k.label() == kPrivateKeyLabel) {
    // A plain key never asks for a passphrase.
    const auto never = [](std::string_view) -> Result<std::string> {
      return Fail("no passphrase here");
    };
    TRY_ASSIGN(const SigningKey key, ReadPrivateKeyText(arg, k, never));
    pub = key.public_key;
  } else if (k.label() == kEncryptedPrivateKeyLabel) {
    TRY(RequireOwnerOnly(arg));
    const auto parsed = ParseEncrypted(k);
    if (!parsed) return Fail(Errorf("%s: damaged private key", arg));
    pub = parsed->public_key;
  } else if (k.label() == kPublicKeyLabel) {
    if (k.lines.size() != 2 || !ParseHex(k.lines[1], pub)) {
      return Fail(Errorf("%s: damaged public key", arg));
    }
  } else {
    return Fail(Errorf("%s is not a kvtstore key file", arg));
  }
  if (!Ed25519PublicKeyAcceptable(pub)) return Fail(UnusablePublicKey(arg));
  return pub;
}

}  // namespace kvt::publish
