/*
 * Tests ChooseCA over a folder of small certificate files: which of the flag and the variables
 * wins, how a refused path is reported, and that the variables have no effect where the transport
 * does not honour them. HonoursCAEnvironment decides which tests and rows run, so one build covers
 * either the variables' order or their being ignored, not both.
 */
#include "store/ca_choice.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/http_client.h"
#include "testing/files.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

class CAChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three files hold the same text, so only the path in the result tells which source was
    // chosen.
    test::WriteAll(dir_.Dir() / "a.pem", kPem);
    test::WriteAll(dir_.Dir() / "b.pem", kPem);
    test::WriteAll(dir_.Dir() / "c.pem", kPem);
    test::WriteAll(dir_.Dir() / "text.pem", "not a certificate\n");
    std::filesystem::create_directories(dir_.Dir() / "certs");
  }

  std::string Path(const char* rel) const { return dir_.Path(rel); }

  // Enough for CheckCAFile over libcurl, which looks for the BEGIN line and does not decode what
  // follows.
  static constexpr const char* kPem =
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  test::TempDir dir_{"ca-choice"};
};

TEST_F(CAChoiceTest, TheFlagThenTheVariablesAsTheCurlToolReadsThem) {
  if (!HonoursCAEnvironment()) GTEST_SKIP() << "this transport trusts the system's store alone";
  const std::string a = Path("a.pem"), b = Path("b.pem"), c = Path("c.pem");
  const std::string certs = Path("certs");
  struct Case {
    const char* name;
    std::string flag;
    std::vector<std::string> env;
    // The exact paths expected; empty means that the choice leaves that field unset. With a in the
    // flag, b in CURL_CA_BUNDLE and c in SSL_CERT_FILE, the result is a and no folder.
    std::string ca_file;
    std::string ca_dir;
  } cases[] = {
      {"nothing: the system's store alone", "", {"HOME=/root"}, "", ""},
      {"the flag over every variable",
       a,
       {"CURL_CA_BUNDLE=" + b, "SSL_CERT_FILE=" + c, "SSL_CERT_DIR=" + certs},
       a,
       ""},
      {"CURL_CA_BUNDLE over the SSL_ pair",
       "",
       {"SSL_CERT_FILE=" + c, "CURL_CA_BUNDLE=" + b, "SSL_CERT_DIR=" + certs},
       b,
       ""},
      {"SSL_CERT_FILE", "", {"SSL_CERT_FILE=" + c}, c, ""},
      {"SSL_CERT_DIR", "", {"SSL_CERT_DIR=" + certs}, "", certs},
      {"SSL_CERT_FILE and SSL_CERT_DIR together",
       "",
       {"SSL_CERT_DIR=" + certs, "SSL_CERT_FILE=" + c},
       c,
       certs},
      {"an empty variable counts as unset", "", {"CURL_CA_BUNDLE=", "SSL_CERT_FILE=" + c}, c, ""},
      {"names are exact", "", {"ssl_cert_file=" + c}, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = ChooseCA(k.flag, k.env);
    // Ends the test on an error, since the lines below need a value in got.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->ca_file, k.ca_file);
    EXPECT_EQ(got->ca_dir, k.ca_dir);
  }
}

TEST_F(CAChoiceTest, AWrongFileOrFolderIsNamedWithWhereItCameFrom) {
  const std::string missing = Path("missing.pem");
  const std::string text = Path("text.pem");
  struct Case {
    std::string flag;
    std::vector<std::string> env;
    std::string origin;  // the error starts so
    // An empty reason matches every ending: the text for a missing file comes from the system, so
    // those rows check only the start.
    std::string reason;  // and ends so (over libcurl; WinHTTP refuses every file)
  } cases[] = {
      {missing, {}, "-ca-file " + missing + ": ", ""},
      {text, {}, "-ca-file " + text + ": ", "no PEM certificate in the file"},
      {"", {"CURL_CA_BUNDLE=" + missing}, "CURL_CA_BUNDLE " + missing + ": ", ""},
      {"",
       {"SSL_CERT_FILE=" + text},
       "SSL_CERT_FILE " + text + ": ",
       "no PEM certificate in the file"},
      {"",
       {"SSL_CERT_DIR=" + Path("a.pem")},
       "SSL_CERT_DIR " + Path("a.pem") + ": ",
       "not a folder"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.origin);
    // Without the flag such a transport ignores the variables and ChooseCA succeeds, so the rows
    // that expect an error from a variable are passed over.
    if (k.flag.empty() && !HonoursCAEnvironment()) continue;
    const auto got = ChooseCA(k.flag, k.env);
    ASSERT_FALSE(got.has_value());
    const std::string error = got.error().text();
    EXPECT_TRUE(error.starts_with(k.origin)) << error;
    if (HonoursCAEnvironment()) {
      EXPECT_TRUE(error.ends_with(k.reason)) << error;
    }
  }
}

// Where the transport does not honour the environment, variables that other
// programs set are left alone rather than refused.
TEST_F(CAChoiceTest, ATransportThatTrustsTheSystemAloneIgnoresTheVariables) {
  if (HonoursCAEnvironment()) GTEST_SKIP() << "this transport honours the environment";
  const auto got =
      ChooseCA("", {"SSL_CERT_FILE=" + Path("c.pem"), "SSL_CERT_DIR=" + Path("certs")});
  // An empty choice is a success, not an error: it adds nothing to the system's store.
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->ca_file, "");
  EXPECT_EQ(got->ca_dir, "");
}

}  // namespace
}  // namespace kvt
