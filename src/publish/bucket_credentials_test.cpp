// Where a push finds its credentials and region, in the order the
// provider's own tools look, and that no message ever shows a secret.
#include "publish/bucket_credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace kvt::publish {
namespace {

using test::ErrorText;
using test::Must;

// "[ci]" has a comment between its keys and is the one section with a session token; "[half]"
// lacks its secret on purpose, for the error case.
constexpr const char* kCredentials =
    "# written by hand\n"
    "[default]\n"
    "aws_access_key_id = AKDEFAULT\n"
    "aws_secret_access_key = default-secret\n"
    "\n"
    "[ci]\n"
    "aws_access_key_id=AKCI\n"
    "  ; an indented comment\n"
    "aws_secret_access_key=ci-secret\n"
    "aws_session_token = ci-token\n"
    "[half]\n"
    "aws_access_key_id = AKHALF\n";

// The line under "s3 =" is a nested setting the parser must skip. "only-here" is absent from the
// credentials file, so finding it proves the fallback to this one.
constexpr const char* kConfig =
    "[default]\n"
    "region = eu-central-1\n"
    "[profile ci]\n"
    "region = ap-south-1\n"
    "s3 =\n"
    "  addressing_style = path\n"
    "[profile only-here]\n"
    "aws_access_key_id = AKCONFIG\n"
    "aws_secret_access_key = config-secret\n";

// Gives each test its own directory holding both files, so results do not depend on the files or
// variables of the machine running it.
class BucketCredentialsTest : public ::testing::Test {
 protected:
  // The ASSERTs stop a test before its body runs if a file could not be written.
  void SetUp() override {
    ASSERT_TRUE(test::WriteAll(dir_.Dir() / "credentials", kCredentials));
    ASSERT_TRUE(test::WriteAll(dir_.Dir() / "config", kConfig));
  }
  // An environment whose shared files are the test's, plus extra.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    extra.push_back("AWS_SHARED_CREDENTIALS_FILE=" + dir_.Path("credentials"));
    extra.push_back("AWS_CONFIG_FILE=" + dir_.Path("config"));
    return extra;
  }
  test::TempDir dir_{"aws"};
};

TEST_F(BucketCredentialsTest, FindsKeysWhereTheProvidersToolsLook) {
  // Used both alone and together with a profile, to show that the profile wins when both are
  // there.
  const std::vector<std::string> keys = {
      "AWS_ACCESS_KEY_ID=AKENV", "AWS_SECRET_ACCESS_KEY=env-secret", "AWS_SESSION_TOKEN=env-token"};
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* profile;
    const char* access;
    const char* secret;
    const char* token;
    // Built at run time, since it holds the temporary directory's path; it also proves which of
    // the two files the keys came from.
    std::string source;
  } cases[] = {
      {"the environment", keys, "", "AKENV", "env-secret", "env-token", "the environment"},
      {"-profile over the environment", keys, "ci", "AKCI", "ci-secret", "ci-token",
       "profile \"ci\" of " + dir_.Path("credentials")},
      {"AWS_PROFILE",
       {"AWS_PROFILE=ci"},
       "",
       "AKCI",
       "ci-secret",
       "ci-token",
       "profile \"ci\" of " + dir_.Path("credentials")},
      {"the default profile",
       {},
       "",
       "AKDEFAULT",
       "default-secret",
       "",
       "profile \"default\" of " + dir_.Path("credentials")},
      {"a profile of the config file",
       {},
       "only-here",
       "AKCONFIG",
       "config-secret",
       "",
       "profile \"only-here\" of " + dir_.Path("config")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Env adds the two file variables to every row, so the files are present even where the
    // environment's keys must win.
    const BucketCredentials got = Must(FindCredentials(Env(c.env), c.profile));
    EXPECT_EQ(got.access_key, c.access);
    EXPECT_EQ(got.secret_key, c.secret);
    EXPECT_EQ(got.session_token, c.token);
    EXPECT_EQ(got.source, c.source);
  }
}

// Messages are compared whole, so any change of wording in FindCredentials has to be made here
// too.
TEST_F(BucketCredentialsTest, SaysWhatIsMissingAndNeverASecret) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* profile;
    std::string error;
  } cases[] = {
      {"half the environment",
       {"AWS_SECRET_ACCESS_KEY=s3cr3t"},
       "",
       "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"},
      {"an unknown profile",
       {},
       "nobody",
       "profile \"nobody\" is in neither " + dir_.Path("credentials") + " nor " +
           dir_.Path("config")},
      {"a profile without its secret",
       {},
       "half",
       "profile \"half\" of " + dir_.Path("credentials") + " has no aws_secret_access_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = ErrorText(FindCredentials(Env(c.env), c.profile));
    EXPECT_EQ(error, c.error);
    // Only the first row puts this value into the environment; there the error must name the
    // variable without showing what it holds.
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos);
  }
  // No files, no variables.
  EXPECT_EQ(ErrorText(FindCredentials({"HOME=" + dir_.Path("nowhere")}, "")),
            "no credentials for the bucket: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or "
            "give a [default] profile in ~/.aws/credentials (or name one with -profile or "
            "AWS_PROFILE)");
  // HOME's own files when no variable names others.
  ASSERT_TRUE(test::WriteAll(dir_.Dir() / "home/.aws/credentials", kCredentials));
  // Neither file variable is set here, so the path is built from HOME. The missing config file
  // beside it is no error.
  EXPECT_EQ(Must(FindCredentials({"HOME=" + dir_.Path("home")}, "ci")).access_key, "AKCI");
}

// Each expectation removes the source that won before it, going down the order from the flag to
// the built-in default.
TEST_F(BucketCredentialsTest, FindsTheRegion) {
  EXPECT_EQ(FindRegion(Env({"AWS_REGION=us-west-2"}), "eu-north-1", ""), "eu-north-1");
  // AWS_DEFAULT_REGION stands first in the list on purpose: the order of the names decides, not
  // the order of the entries.
  EXPECT_EQ(FindRegion(Env({"AWS_DEFAULT_REGION=us-west-1", "AWS_REGION=us-west-2"}), "", ""),
            "us-west-2");
  EXPECT_EQ(FindRegion(Env({"AWS_DEFAULT_REGION=us-west-1"}), "", ""), "us-west-1");
  // This region comes from "[profile ci]", though the profile's keys are in the other file.
  EXPECT_EQ(FindRegion(Env(), "", "ci"), "ap-south-1");
  EXPECT_EQ(FindRegion(Env({"AWS_PROFILE=ci"}), "", ""), "ap-south-1");
  EXPECT_EQ(FindRegion(Env(), "", ""), "eu-central-1");
  // With no HOME there is no config path either, which leaves the built-in default.
  EXPECT_EQ(FindRegion({}, "", ""), "us-east-1");
}

// One text packs the odd cases together: a line before any section, a carriage return, both
// comment signs, an indented line, blanks inside a header, an empty value and a header that is
// never closed.
TEST(IniTest, ReadsSectionsOfKeyValueLines) {
  const IniSections s = ParseIni(
      "outside = ignored\n[a]\nk = v = w\r\n#c\n;c\n  nested = skipped\n[ b ]\nx=\n[broken\ny=1\n");
  EXPECT_EQ(s.at("a").at("k"), "v = w");
  // Just "k" is left: neither the line before the section, the comments nor the indented line
  // added a key.
  EXPECT_EQ(s.at("a").size(), 1u);
  EXPECT_EQ(s.at("b").at("x"), "");
  // The line after the broken header must not fall back into "b", the last section opened
  // properly.
  EXPECT_FALSE(s.at("b").contains("y"));
  EXPECT_FALSE(s.contains("broken"));
}

}  // namespace
}  // namespace kvt::publish
