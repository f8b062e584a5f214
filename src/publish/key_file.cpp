#include "publish/key_file.h"

#include "base/format.h"
#include "crypto/random.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "release/content_address.h"
#include "release/key_id.h"

namespace kvt::publish {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct KeyText {
  std::string label;
  std::string hex;
};

// The two lines of a key file; trailing white space (such as CRLF line ends
// from an editor) is ignored.
KeyText SplitKeyFile(std::string_view data) {
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\n'))
      s.remove_suffix(1);
    return std::string(s);
  };
  const size_t nl = data.find('\n');
  if (nl == std::string_view::npos) return {"", trim(data)};
  return {trim(data.substr(0, nl)), trim(data.substr(nl + 1))};
}

}  // namespace

Result<Bytes32> ParseHex32(std::string_view text) {
  Bytes32 out{};
  if (text.size() != 64) return Fail(Error("not 64 hex digits"));
  for (size_t i = 0; i < 32; ++i) {
    const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error("not 64 hex digits"));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<SigningKey> NewKey() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    Ed25519Seed seed;
    RandomBytes(seed);
    auto key = SigningKey::FromSeed(seed);
    if (key) return key;
  }
  return Fail(Error("no usable Ed25519 seed in 64 draws"));
}

Status WriteKeyPair(std::string_view path, const SigningKey& key) {
  const std::string priv(path), pub = priv + ".pub";
  for (const std::string& p : {priv, pub}) {
    if (platform::FileExists(p))
      return Fail(Errorf("%s already exists; refusing to replace a key", p));
  }
  TRY(platform::MakeDirs(platform::DirName(priv)));
  TRY(platform::WriteFileDurably(priv, std::string(kPrivateKeyLabel) + "\n" + Hex(key.seed) + "\n",
                                 0600));
  return platform::WriteFileDurably(
      pub, std::string(kPublicKeyLabel) + "\n" + Hex(key.public_key) + "\n", 0644);
}

Result<SigningKey> ReadPrivateKey(std::string_view path) {
  auto data = platform::ReadFile(path);
  if (!data) return Fail(Wrap("private key", data.error()));
  const KeyText k = SplitKeyFile(*data);
  if (k.label == kPublicKeyLabel) {
    return Fail(Errorf("%s is a public key file; signing needs the private key file", path));
  }
  if (k.label != kPrivateKeyLabel)
    return Fail(Errorf("%s is not a kvtstore private key file", path));
  auto seed = ParseHex32(k.hex);
  if (!seed) return Fail(Errorf("%s: damaged private key", path));
  auto key = SigningKey::FromSeed(*seed);
  if (!key) return Fail(Errorf("%s: unusable private key", path));
  return key;
}

bool IsPrivateKeyFile(std::string_view path) {
  auto data = platform::ReadFile(path);
  if (!data) return false;
  return SplitKeyFile(*data).label == kPrivateKeyLabel;
}

Result<Bytes32> ReadPublicKey(std::string_view arg) {
  if (!platform::FileExists(arg)) {
    if (auto hex = ParseHex32(arg)) return *hex;
    return Fail(Errorf("key %s: no such file, and not 64 hex digits of a public key", arg));
  }
  auto data = platform::ReadFile(arg);
  if (!data) return Fail(Wrap("public key", data.error()));
  const KeyText k = SplitKeyFile(*data);
  if (k.label == kPrivateKeyLabel) {
    TRY_ASSIGN(const SigningKey key, ReadPrivateKey(arg));
    return key.public_key;
  }
  if (k.label != kPublicKeyLabel) return Fail(Errorf("%s is not a kvtstore key file", arg));
  auto pub = ParseHex32(k.hex);
  if (!pub) return Fail(Errorf("%s: damaged public key", arg));
  return *pub;
}

}  // namespace kvt::publish
