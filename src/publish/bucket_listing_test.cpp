// The bucket's XML answers: listing pages and error bodies, including the
// broken ones a push must stop at rather than loop on.
#include "publish/bucket_listing.h"

#include <gtest/gtest.h>

#include "testing/result.h"

namespace kvt::publish {
namespace {

using test::ErrorText;
using test::Must;

// The first page also carries things the result must not mix up: the listing's own Prefix (p/)
// stands beside the one inside CommonPrefixes, and the second entry has an empty ETag element. The
// second page has no entries at all, which is a valid answer and not an error.
TEST(BucketListingTest, ReadsKeysSizesTagsAndTheNextPage) {
  const ListingPage page = Must(ParseListingPage(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>engine</Name><Prefix>p/</Prefix><KeyCount>2</KeyCount>"
      "<IsTruncated>true</IsTruncated><NextContinuationToken>1/a+b=&amp;c</NextContinuationToken>"
      "<Contents><Key>p/root/1.kvtm</Key><LastModified>2027-01-04T10:47:20.000Z</LastModified>"
      "<ETag>&quot;b1946ac92492d2347c6235b4d2611184&quot;</ETag><Size>6</Size>"
      "<StorageClass>STANDARD</StorageClass></Contents>"
      "<Contents><Key>p/a&amp;b &#x263A;&#65;</Key><Size>0</Size><ETag/></Contents>"
      "<CommonPrefixes><Prefix>p/meta/</Prefix></CommonPrefixes>"
      "</ListBucketResult>"));
  ASSERT_EQ(page.keys.size(), 2u);
  EXPECT_EQ(page.keys[0].key, "p/root/1.kvtm");
  EXPECT_EQ(page.keys[0].size, 6);
  // The quotes arrive as &quot; and are gone from the result, the same bare form OnHeader gives
  // for an ETag header.
  EXPECT_EQ(page.keys[0].etag, "b1946ac92492d2347c6235b4d2611184");
  // &amp; gives "&", &#x263A; the three UTF-8 bytes e2 98 ba, and &#65; "A". The literal is split
  // because "A" is a hex digit and would otherwise be read as part of the \xba escape.
  EXPECT_EQ(page.keys[1].key,
            "p/a&b \xe2\x98\xba"
            "A");
  EXPECT_EQ(page.keys[1].size, 0);
  EXPECT_EQ(page.keys[1].etag, "");
  EXPECT_EQ(page.prefixes, std::vector<std::string>{"p/meta/"});
  EXPECT_TRUE(page.truncated);
  // The token must be decoded here, since EachPage URI-encodes it for the next request: a leftover
  // "&amp;" would be sent as a different token.
  EXPECT_EQ(page.next_token, "1/a+b=&c");

  const ListingPage last = Must(
      ParseListingPage("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"));
  EXPECT_TRUE(last.keys.empty());
  EXPECT_FALSE(last.truncated);
}

TEST(BucketListingTest, RefusesWhatCannotBeFollowed) {
  struct Case {
    const char* name;
    const char* xml;
    // An empty error marks the case that must parse and yield no keys.
    const char* error;
  } cases[] = {
      {"not a listing", "<Error><Code>AccessDenied</Code></Error>",
       "the bucket's listing is not a ListBucketResult"},
      {"no key", "<ListBucketResult><Contents><Size>1</Size></Contents></ListBucketResult>",
       "the bucket's listing has an entry without a key"},
      {"no size", "<ListBucketResult><Contents><Key>k</Key></Contents></ListBucketResult>",
       "the bucket's listing gives \"k\" no size"},
      {"a size that is no number",
       "<ListBucketResult><Contents><Key>k</Key><Size>12x</Size></Contents></ListBucketResult>",
       "the bucket's listing gives \"k\" no size"},
      {"a bad entity",
       "<ListBucketResult><Contents><Key>a&bogus;</Key><Size>1</Size></Contents>"
       "</ListBucketResult>",
       "the bucket's listing has an entry without a key"},
      {"a cut element", "<ListBucketResult><Contents><Key>k</Key><Size>1</Size>", ""},
      {"truncated without a token",
       "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
       "the bucket's listing is truncated but gives no continuation token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = ParseListingPage(c.xml);
    if (std::string(c.error).empty()) {
      // An entry cut off is not read as one.
      ASSERT_TRUE(page.has_value());
      EXPECT_TRUE(page->keys.empty());
    } else {
      EXPECT_EQ(ErrorText(page), c.error);
    }
  }
}

TEST(BucketListingTest, ReadsErrorBodies) {
  const BucketError e = ParseBucketError(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>SignatureDoesNotMatch</Code>"
      "<Message>The request signature we calculated does not match</Message>"
      "<RequestId>tx1</RequestId></Error>");
  EXPECT_EQ(e.code, "SignatureDoesNotMatch");
  EXPECT_EQ(e.message, "The request signature we calculated does not match");
  // A proxy's HTML page is no failure of the parser: with an empty code, BucketStore's Failure
  // leaves the code out and still reports the HTTP status.
  EXPECT_EQ(ParseBucketError("<html>Bad Gateway</html>").code, "");
}

}  // namespace
}  // namespace kvt::publish
