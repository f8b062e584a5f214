// Bucket addresses as users write them, and the URLs the requests go to.
#include "publish/bucket_address.h"

#include <gtest/gtest.h>

#include "testing/result.h"

namespace kvt::publish {
namespace {

using test::ErrorText;
using test::Must;

// Each row gives either the expected bucket and prefix or the expected error. The two characters
// of "ab" fall just under the minimum of three, and the rows with "//" and ".." show that bad
// segments are refused rather than normalised.
TEST(BucketAddressTest, ParsesBucketAndPrefix) {
  struct Case {
    const char* text;
    const char* bucket;
    const char* prefix;
    // Empty when the text must parse; otherwise a fragment the error text must contain, so a row
    // may quote just the part that matters to it.
    const char* error;
  } cases[] = {
      {"s3://engine", "engine", "", ""},
      {"s3://engine/", "engine", "", ""},
      {"s3://engine/stores/prod/", "engine", "stores/prod", ""},
      {"s3://my.bucket-2/a_b~c.d", "my.bucket-2", "a_b~c.d", ""},
      {"https://engine/p", "", "", "\"https://engine/p\" is not a bucket: want s3://BUCKET/PREFIX"},
      {"s3://Engine/p", "", "",
       "\"s3://Engine/p\": the bucket name \"Engine\" is not 3 to 63 lower-case letters, digits, "
       "dots and hyphens"},
      {"s3://ab", "", "", "the bucket name \"ab\""},
      {"s3://engine/a//b", "", "", "the prefix \"a//b\" may hold only"},
      {"s3://engine/a/../b", "", "", "the prefix \"a/../b\" may hold only"},
      {"s3://engine/a b", "", "", "the prefix \"a b\" may hold only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = ParseBucketURL(c.text);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(a.has_value()) << a.error().text();
      EXPECT_EQ(a->bucket, c.bucket);
      EXPECT_EQ(a->prefix, c.prefix);
    } else {
      EXPECT_NE(ErrorText(a).find(c.error), std::string::npos) << ErrorText(a);
    }
  }
}

// One address is changed step by step, so the order of the statements matters: the later
// expectations rely on the prefix, style and endpoint set before them.
TEST(BucketAddressTest, MakesPathAndVirtualHostURLs) {
  BucketAddress a = Must(ParseBucketURL("s3://engine/stores/prod"));
  a.endpoint = Must(ParseEndpoint("http://127.0.0.1:7480/"));
  EXPECT_EQ(a.Name(), "s3://engine/stores/prod");
  EXPECT_EQ(a.Key("meta/ab.kvtm"), "stores/prod/meta/ab.kvtm");
  EXPECT_EQ(a.URL("root/1.kvtm"), "http://127.0.0.1:7480/engine/stores/prod/root/1.kvtm");
  // The listing URL stops at the bucket: the store's prefix is not added to the path, and the
  // query follows "engine/?" as given.
  EXPECT_EQ(a.BucketURL("list-type=2"), "http://127.0.0.1:7480/engine/?list-type=2");
  EXPECT_EQ(a.BaseURL(), "http://127.0.0.1:7480/engine/stores/prod/");
  // From here the bucket moves out of the path and into the host name; the key part of the URL
  // stays the same.
  a.virtual_host = true;
  a.endpoint = ProviderEndpoint("eu-west-1");
  EXPECT_EQ(a.URL("timestamp.kvtm"),
            "https://engine.s3.eu-west-1.amazonaws.com/stores/prod/timestamp.kvtm");
  EXPECT_EQ(a.BaseURL(), "https://engine.s3.eu-west-1.amazonaws.com/stores/prod/");
  // Without a prefix the key is the bare file name, and the base URL must end in one slash, not
  // two.
  a.prefix = "";
  EXPECT_EQ(a.Key("timestamp.kvtm"), "timestamp.kvtm");
  EXPECT_EQ(a.BaseURL(), "https://engine.s3.eu-west-1.amazonaws.com/");
}

TEST(BucketAddressTest, EndpointsAreSchemeHostAndPort) {
  // The scheme is accepted in upper case and comes back in lower case.
  EXPECT_EQ(Must(ParseEndpoint("HTTPS://s3.example.com")), "https://s3.example.com");
  for (const char* bad :
       {"ftp://h", "s3.example.com", "http://h/bucket", "http://u@h", "http://"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(ErrorText(ParseEndpoint(bad)), "");
  }
}

TEST(BucketAddressTest, EncodesAsSignaturesAreComputed) {
  EXPECT_EQ(URIEncode("a/b c~d_e.f-g", true), "a/b%20c~d_e.f-g");
  EXPECT_EQ(URIEncode("p/x+y=z", false), "p%2Fx%2By%3Dz");
  // Encoding works on bytes, not characters: the two UTF-8 bytes C3 A9 of one letter become two
  // escapes.
  EXPECT_EQ(URIEncode("\xc3\xa9", false), "%C3%A9");
}

}  // namespace
}  // namespace kvt::publish
