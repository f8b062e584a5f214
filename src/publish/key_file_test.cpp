#include "publish/key_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "release/content_address.h"
#include "testing/folder_fixture.h"
#include "testing/result.h"

namespace kvt::publish {
namespace {

using test::ErrorText;
using std::filesystem::perms;

// Cheap enough for tests; the file records the cost, so reading needs no
// special case.
constexpr ScryptCost kCheap{4, 8, 1};

PassphraseSource Gives(std::string passphrase, int* calls = nullptr) {
  return [passphrase, calls](std::string_view) -> Result<std::string> {
    if (calls != nullptr) ++*calls;
    return passphrase;
  };
}

class KeyFileTest : public test::FolderFixture {
 protected:
  void SetUp() override {
    FolderFixture::SetUp();
    key_ = NewKey().value();
  }
  void SetMode(std::string_view rel, perms mode) {
    std::filesystem::permissions(Path(rel), mode);
  }
  SigningKey key_;
};

TEST_F(KeyFileTest, EncryptedKeyRoundTripsAndNamesItsPublicKeyWithoutPassphrase) {
  ASSERT_TRUE(WriteEncryptedKeyPair(Path("k/signer.key"), key_, "open sesame", kCheap));
  const std::string text = platform::ReadFile(Path("k/signer.key")).value();
  EXPECT_TRUE(text.starts_with("kvtstore ed25519 private key, encrypted\npublic-key " +
                               Hex(key_.public_key) +
                               "\nkdf scrypt N=16 r=8 p=1\n"
                               "sealed aes-256-gcm salt="))
      << text;
  EXPECT_EQ(text.find(Hex(key_.seed)), std::string::npos);
  EXPECT_EQ(std::filesystem::status(Path("k/signer.key")).permissions() & perms::all,
            perms::owner_read | perms::owner_write);

  int calls = 0;
  auto read = ReadPrivateKey(Path("k/signer.key"), Gives("open sesame", &calls));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->seed, key_.seed);
  EXPECT_EQ(read->key_id, key_.key_id);
  EXPECT_EQ(calls, 1);

  // Naming the key (init, rotate-root) never asks: the default source
  // would fail here, where standard input is not a person.
  EXPECT_EQ(ReadPublicKey(Path("k/signer.key")).value(), key_.public_key);
  EXPECT_EQ(ReadPublicKey(Path("k/signer.key.pub")).value(), key_.public_key);
  EXPECT_TRUE(IsPrivateKeyFile(Path("k/signer.key")));
  EXPECT_FALSE(IsPrivateKeyFile(Path("k/signer.key.pub")));

  // Like a plain key, an encrypted one is never replaced.
  EXPECT_EQ(ErrorText(WriteEncryptedKeyPair(Path("k/signer.key"), key_, "x", kCheap)),
            Path("k/signer.key") + " already exists; refusing to replace a key");
  EXPECT_FALSE(WriteEncryptedKeyPair(Path("empty.key"), key_, "", kCheap).has_value());
}

// A wrong passphrase and every change to the file are refused, and none
// leaks a seed: the caller only ever sees an error naming the file.
TEST_F(KeyFileTest, WrongPassphraseAndTamperingAreRefused) {
  ASSERT_TRUE(WriteEncryptedKeyPair(Path("signer.key"), key_, "open sesame", kCheap));
  const std::string good = platform::ReadFile(Path("signer.key")).value();
  const std::string wrong = Path("signer.key") + ": wrong passphrase (or damaged key file)";

  EXPECT_EQ(ErrorText(ReadPrivateKey(Path("signer.key"), Gives("open sesamE"))), wrong);
  EXPECT_EQ(ErrorText(ReadPrivateKey(Path("signer.key"), Gives(""))), wrong);

  // Each hex digit of the public key, salt, nonce and box changed in turn:
  // each changes what the seal authenticates or what it decrypts.
  const struct {
    const char* field;
    size_t digits;
  } values[] = {{"public-key ", 64}, {"salt=", 32}, {"nonce=", 24}, {"box=", 96}};
  for (const auto& v : values) {
    const size_t first = good.find(v.field) + std::string_view(v.field).size();
    for (size_t i = first; i < first + v.digits; ++i) {
      SCOPED_TRACE(std::string(v.field) + " digit " + std::to_string(i - first));
      std::string bad = good;
      bad[i] = good[i] == '0' ? '1' : '0';
      Write("bad.key", bad);
      SetMode("bad.key", perms::owner_read | perms::owner_write);
      EXPECT_EQ(ErrorText(ReadPrivateKey(Path("bad.key"), Gives("open sesame"))),
                Path("bad.key") + ": wrong passphrase (or damaged key file)");
    }
  }

  struct Case {
    const char* name;
    std::string from, to;
    bool damaged;  // refused before any passphrase is asked
  } const cases[] = {
      {"cheaper N", "N=16 ", "N=8 ", false},
      {"N not a power of two", "N=16 ", "N=24 ", true},
      {"N beyond the bound", "N=16 ", "N=2097152 ", true},
      {"N with a leading zero", "N=16 ", "N=016 ", true},
      {"r other than 8", "r=8 ", "r=4 ", true},
      {"another cipher", "aes-256-gcm", "aes-128-gcm", true},
      {"box cut short", "\n", "", true},  // joins two lines
      {"upper-case hex", "public-key ", "public-key A", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    const size_t at = c.from == "\n" ? good.rfind('\n', good.size() - 2) : good.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bad.replace(at, c.from.size(), c.to);
    if (c.from == "public-key ") bad.erase(at + c.to.size(), 1);
    Write("case.key", bad);
    SetMode("case.key", perms::owner_read | perms::owner_write);
    int calls = 0;
    const std::string err =
        ErrorText(ReadPrivateKey(Path("case.key"), Gives("open sesame", &calls)));
    EXPECT_EQ(err, Path("case.key") + (c.damaged ? ": damaged private key"
                                                 : ": wrong passphrase (or damaged key file)"));
    EXPECT_EQ(calls, c.damaged ? 0 : 1);
  }
}

TEST_F(KeyFileTest, PassphraseSourceFailureIsPassedOnAndPlainKeysNeverAsk) {
  ASSERT_TRUE(WriteEncryptedKeyPair(Path("enc.key"), key_, "pw", kCheap));
  const auto refuses = [](std::string_view) -> Result<std::string> {
    return Fail("no passphrase today");
  };
  EXPECT_EQ(ErrorText(ReadPrivateKey(Path("enc.key"), refuses)), "no passphrase today");

  ASSERT_TRUE(WriteKeyPair(Path("plain.key"), key_));
  int calls = 0;
  auto plain = ReadPrivateKey(Path("plain.key"), Gives("pw", &calls));
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(plain->seed, key_.seed);
  EXPECT_EQ(calls, 0);
}

// A private key that others may read is as good as published; one that
// others may write could be swapped. Both are refused with the fix.
TEST_F(KeyFileTest, PrivateKeyOpenToOtherUsersIsRefused) {
  ASSERT_TRUE(WriteKeyPair(Path("plain.key"), key_));
  ASSERT_TRUE(WriteEncryptedKeyPair(Path("enc.key"), key_, "pw", kCheap));
  struct Case {
    perms mode;
    const char* how;  // nullptr: accepted
    const char* octal;
  } const cases[] = {
      {perms::owner_read | perms::owner_write, nullptr, ""},
      {perms::owner_read, nullptr, ""},
      {perms::owner_all | perms::group_exec | perms::others_exec, nullptr, ""},
      {perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, "readable",
       "0644"},
      {perms::owner_read | perms::owner_write | perms::group_read, "readable", "0640"},
      {perms::owner_read | perms::owner_write | perms::group_write, "writable", "0620"},
      {perms::owner_read | perms::owner_write | perms::others_read | perms::others_write,
       "readable and writable", "0606"},
  };
  for (const char* file : {"plain.key", "enc.key"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file) + " " + (c.octal[0] ? c.octal : "private"));
      SetMode(file, c.mode);
      const std::string path = Path(file);
      const std::string want = c.how == nullptr ? ""
                                                : path + " is " + c.how + " by other users (mode " +
                                                      c.octal + "); run chmod 600 " + path;
      EXPECT_EQ(ErrorText(ReadPrivateKey(path, Gives("pw"))), want);
      EXPECT_EQ(ErrorText(ReadPublicKey(path)), want);
    }
  }
  // The public half is meant to be shared.
  EXPECT_TRUE(ReadPublicKey(Path("plain.key.pub")).has_value());
}

// Small-order points (see the table in crypto/ed25519_test.cpp) and other
// keys the verifier refuses never make it into a store's root.
TEST_F(KeyFileTest, PublicKeysTheVerifierRefusesAreRefused) {
  const char* const refused[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "C7176A703D4DD84FBA3C0B760D10670F2A2053FA2C39CCC64EC7FD7792AC037A",  // order 8
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
  };
  for (const char* hex : refused) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(ErrorText(ReadPublicKey(hex)),
              std::string("key ") + hex +
                  ": not a usable Ed25519 public key (small-order or not a canonical curve "
                  "point)");
    Write("small.pub", std::string(kPublicKeyLabel) + "\n" + hex + "\n");
    EXPECT_EQ(ErrorText(ReadPublicKey(Path("small.pub"))),
              "key " + Path("small.pub") +
                  ": not a usable Ed25519 public key (small-order or not a canonical curve "
                  "point)");
  }
  EXPECT_EQ(ReadPublicKey(Hex(key_.public_key)).value(), key_.public_key);
}

}  // namespace
}  // namespace kvt::publish
