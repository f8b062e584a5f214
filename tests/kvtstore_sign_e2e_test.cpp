// kvtstore publish -sign-windows: the Windows executables of a release are
// Authenticode-signed into copies before they are hashed, so what clients
// install, the bootstrapper's own executable included, carries a signature
// that osslsigncode accepts against the test's throw-away certificate; the
// build folder is never changed, and a failure leaves the store as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/run_program.h"
#include "testing/files.h"
#include "testing/kvtstore_fixture.h"
#include "testing/run_binary.h"
#include "testing/test_ca.h"
#include "testing/tiny_pe.h"

namespace kvt {
namespace {

using test::BinaryPath;
using test::Ran;
using test::RunBinary;
namespace fs = std::filesystem;

constexpr const char kPassword[] = "correct horse";

class KvtstoreSignTest : public test::KvtstoreFixture {
 protected:
  void SetUp() override {
    const auto version = platform::RunProgram("osslsigncode", {"--version"});
    if (!version && Is(version.error(), ErrorKind::kNotFound)) {
      GTEST_SKIP() << "osslsigncode is not installed (apt-get install osslsigncode)";
    }
    fs::create_directories(Path("cert"));
    fs::create_directories(Path("tmp"));
    // A self-signed code-signing certificate (the codeSigning extended key
    // usage is what Windows asks of one), as a PKCS#12 file, a PEM pair, a
    // PEM file holding both and a PEM key encrypted with the password.
    const std::vector<std::vector<std::string>> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=kvt throw-away code signing", "-addext",
         "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning", "-keyout",
         Path("cert/key.pem"), "-out", Path("cert/cert.pem")},
        {"pkcs12", "-export", "-in", Path("cert/cert.pem"), "-inkey", Path("cert/key.pem"),
         "-passout", std::string("pass:") + kPassword, "-out", Path("cert/cert.p12")},
        {"pkey", "-in", Path("cert/key.pem"), "-aes256", "-passout",
         std::string("pass:") + kPassword, "-out", Path("cert/encrypted.pem")},
    };
    for (const auto& args : steps) {
      const Ran r = RunBinary(test::TestCA::kOpenSSL, args);
      ASSERT_EQ(r.code, 0) << "openssl " << args[0] << ": " << r.err;
    }
    Write("cert/both.pem", ReadAll(Path("cert/cert.pem")) + ReadAll(Path("cert/key.pem")));
    Write("cert/password", std::string(kPassword) + "\n");
    for (const char* f : {"cert.p12", "key.pem", "both.pem", "encrypted.pem", "password"}) {
      fs::permissions(Path(std::string("cert/") + f),
                      fs::perms::owner_read | fs::perms::owner_write);
    }
    // A vendor's DLL, signed before it reaches the release.
    const std::string unsigned_dll = Path("cert/vendor-unsigned.dll");
    ASSERT_TRUE(test::WriteAll(unsigned_dll, test::TinyPe()));
    const Ran vendor =
        RunBinary("/usr/bin/osslsigncode",
                  {"sign", "-certs", Path("cert/cert.pem"), "-key", Path("cert/key.pem"), "-in",
                   unsigned_dll, "-out", Path("cert/vendor.dll")});
    ASSERT_EQ(vendor.code, 0) << vendor.out << vendor.err;

    Ok({"demo-keys", "keys"});
    Ok({"init", "-store", "store", "-keys", "keys"});
    Write("player/bin/player.exe", test::TinyPe());
    Write("player/lib/Engine.DLL", test::TinyPe());  // the suffix in any letter case
    Write("player/bin/vendor.dll", ReadAll(Path("cert/vendor.dll")));
    Write("player/data/words.txt", "not a program");
    Write("player/data/setup.exe.txt", test::TinyPe());  // a program by content, not by name
    Write("boot/bootstrap.exe", test::TinyPe());
  }

  static std::string ReadAll(const std::string& path) { return test::ReadAll(path); }

  // kvtstore publish of the player and the bootstrapper with extra flags;
  // signed copies go below tmp/, where the test can see what is left.
  Ran Publish(const std::vector<std::string>& extra,
              std::map<std::string, std::string> env = {}) const {
    std::vector<std::string> args = {"publish", "-store", "store", "-keys", "keys"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"player-windows-amd64=player", "-entry", "bin/player.exe",
                             "bootstrap-windows-amd64=boot", "-entry", "bootstrap.exe"});
    env.emplace("TMPDIR", Path("tmp"));
    return RunBinary(BinaryPath("kvtstore"), args, dir_.Path(), env);
  }

  // Installs the current release into a new install folder dir with a copy
  // of the bootstrapper placed in it, which then stages the release's
  // bootstrapper beside itself as a self-update.
  void Install(const std::string& dir = "install") const {
    fs::create_directories(Path(dir));
    fs::copy_file(BinaryPath("bootstrap"), Path(dir + "/bootstrap"));
    const Ran r =
        RunBinary(Path(dir + "/bootstrap"), {"-dir", Path(dir), "-store", Path("store"), "-anchor",
                                             Path("store/root/1.kvtm"), "install"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // osslsigncode's verdict on file's signature, with the test's certificate
  // as the one trusted root; empty when it verifies.
  std::string VerifyFails(const std::string& file) const {
    const Ran r = RunBinary("/usr/bin/osslsigncode",
                            {"verify", "-CAfile", Path("cert/cert.pem"), "-in", file});
    return r.code == 0 ? "" : file + ": " + r.out + r.err;
  }
};

TEST_F(KvtstoreSignTest, SignsWindowsExecutablesIntoCopiesThatVerifyAndInstall) {
  const auto player_before = Listing("player");
  const auto boot_before = Listing("boot");
  const Ran r =
      Publish({"-sign-windows", "cert/cert.p12"}, {{"KVTSTORE_SIGN_PASSWORD", kPassword}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("signed 3 Windows executables (1 already signed, left as they are)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Listing("player"), player_before);
  EXPECT_EQ(Listing("boot"), boot_before);
  EXPECT_TRUE(test::ListFiles(Path("tmp")).empty());
  EXPECT_TRUE(fs::is_empty(Path("tmp")));

  Install();
  const std::string game = "install/game/1/";
  for (const char* rel : {"bin/player.exe", "lib/Engine.DLL"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(VerifyFails(Path(game + rel)), "");
    EXPECT_NE(ReadAll(Path(game + rel)), test::TinyPe());
  }
  // The staged self-update is the release's bootstrapper, signed too.
  EXPECT_EQ(VerifyFails(Path("install/bootstrap.new")), "");
  // The vendor's signature and every file that is not a Windows program by
  // name reach clients as they were.
  EXPECT_EQ(ReadAll(Path(game + "bin/vendor.dll")), ReadAll(Path("cert/vendor.dll")));
  EXPECT_EQ(ReadAll(Path(game + "data/words.txt")), "not a program");
  EXPECT_EQ(ReadAll(Path(game + "data/setup.exe.txt")), test::TinyPe());
}

TEST_F(KvtstoreSignTest, EachCertificateFormSigns) {
  const struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"PKCS#12, password from a file",
       {"-sign-windows", "cert/cert.p12", "-sign-windows-pass-file", "cert/password"},
       {}},
      {"PEM certificate and key",
       {"-sign-windows", "cert/cert.pem", "-sign-windows-key", "cert/key.pem"},
       {}},
      {"PEM file holding both", {"-sign-windows", "cert/both.pem"}, {}},
      {"PEM key encrypted",
       {"-sign-windows", "cert/cert.pem", "-sign-windows-key", "cert/encrypted.pem"},
       {{"KVTSTORE_SIGN_PASSWORD", kPassword}}},
  };
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each signature is new (it holds its signing time), so the same build
    // folder makes a new release each time.
    const Ran r = Publish(c.flags, c.env);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string install = "install-" + std::to_string(++version);
    Install(install);
    EXPECT_EQ(VerifyFails(Path(install + "/game/" + std::to_string(version) + "/bin/player.exe")),
              "");
  }
}

TEST_F(KvtstoreSignTest, FailuresNameTheCauseAndWriteNothing) {
  ASSERT_EQ(Publish({}).code, 0);  // a store with a release, as most are
  Write("player/data/words.txt", "changed");
  Write("notpe/bin/player.exe", "#!/bin/sh\necho player\n");
  fs::permissions(Path("cert/both.pem"), fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  const struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {"wrong password",
       {"-sign-windows", "cert/cert.p12"},
       {{"KVTSTORE_SIGN_PASSWORD", "wrong"}},
       "sign bin/player.exe of component player-windows-amd64 ("},
      {"no password", {"-sign-windows", "cert/cert.p12"}, {}, "KVTSTORE_SIGN_PASSWORD)"},
      {"key open to others", {"-sign-windows", "cert/both.pem"}, {}, "run chmod 600 cert/both.pem"},
      {"no signer",
       {"-sign-windows", "cert/cert.p12"},
       {{"KVTSTORE_SIGN_PASSWORD", kPassword}, {"PATH", Path("tmp")}},
       "osslsigncode not found: install it (apt-get install osslsigncode)"},
      {"timestamp server unreachable",
       {"-sign-windows", "cert/cert.p12", "-sign-timestamp", "http://127.0.0.1:1/"},
       {{"KVTSTORE_SIGN_PASSWORD", kPassword}},
       "RFC 3161 timestamping failed"},
      {"missing certificate",
       {"-sign-windows", "cert/none.p12"},
       {},
       "cert/none.p12: no such file"},
  };
  const auto store_before = Listing("store");
  const auto player_before = Listing("player");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = Publish(c.flags, c.env);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    EXPECT_EQ(Listing("store"), store_before);
    EXPECT_EQ(Listing("player"), player_before);
    EXPECT_TRUE(fs::is_empty(Path("tmp"))) << "signed copies left behind";
  }
  const Ran wrong = Publish({"-sign-windows", "cert/cert.p12"}, {{"KVTSTORE_SIGN_PASSWORD", "x"}});
  EXPECT_NE(wrong.err.find("Wrong password?"), std::string::npos) << wrong.err;

  // A file named like a Windows program must be one.
  const Ran r =
      RunBinary(BinaryPath("kvtstore"),
                {"publish", "-store", "store", "-keys", "keys", "-sign-windows", "cert/cert.p12",
                 "player-windows-amd64=notpe", "-entry", "bin/player.exe"},
                dir_.Path(), {{"KVTSTORE_SIGN_PASSWORD", kPassword}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("component player-windows-amd64: bin/player.exe is named like a Windows "
                       "program but is not one (no PE header)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Listing("store"), store_before);

  // The key of a PKCS#12 file is in it; the other flags need a certificate.
  for (const auto& flags : std::vector<std::vector<std::string>>{
           {"-sign-windows", "cert/cert.p12", "-sign-windows-key", "cert/key.pem"},
           {"-sign-timestamp", "http://127.0.0.1:1/"}}) {
    EXPECT_EQ(Publish(flags).code, 2) << flags[0];
  }
}

TEST_F(KvtstoreSignTest, DryRunSignsNothing) {
  const auto store_before = Listing("store");
  // No password: a dry run never opens the key.
  const Ran r = Publish({"-sign-windows", "cert/cert.p12", "-dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("would sign 3 Windows executables (1 already signed, left as they are)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Listing("store"), store_before);
  EXPECT_TRUE(fs::is_empty(Path("tmp")));
}

}  // namespace
}  // namespace kvt
