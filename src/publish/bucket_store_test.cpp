// The bucket store's requests on the wire, against the loopback server with
// scripted answers: what each request carries (signature, payload hash,
// caching, session token), which failures are retried, how listings page,
// what errors say, and how the last write's condition is used. That a real
// server accepts the signatures is for the push's end-to-end tests.
#include "publish/bucket_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/sha256.h"
#include "testing/files.h"
#include "testing/http_test_server.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace kvt::publish {
namespace {

using test::ErrorText;
using test::HTTPTestServer;
using test::Must;
using test::Reply;
using test::Request;

// Builds one scripted answer. The status is the code with its optional reason, such as "503 Slow
// Down", and each header is a whole "Name: value" line.
Reply Status(const std::string& status, std::string body = "",
             std::vector<std::string> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Each test scripts a loopback server, opens a store on it and then checks the requests the server
// recorded. The store's on_put callback writes to puts_ through this, so a store must not be used
// after its fixture is gone.
class BucketStoreTest : public ::testing::Test {
 protected:
  // A store in bucket "engine" under prefix "p" at server, retried quickly.
  std::unique_ptr<StoreWriter> Open(const HTTPTestServer& server, std::string token = "") {
    BucketOptions opt;
    opt.address = Must(ParseBucketURL("s3://engine/p"));
    // The URL names only the bucket and prefix, so the endpoint is pointed at the test server.
    // Requests then arrive with the bucket in the path, as /engine/p/<rel>.
    opt.address.endpoint = server.URL("");
    opt.address.region = "eu-test-1";
    opt.credentials =
        BucketCredentials{"AKTEST", "the-secret", std::move(token), "the environment"};
    opt.user_agent = "kvtstore/test";
    // Two retries allow three requests in all, with waits of 1 ms and then 2 ms between them.
    opt.retries = 2;
    opt.backoff = std::chrono::milliseconds(1);
    // Uploads of several files run on workers, but BucketStore holds on_put_mu_ around this call,
    // so puts_ needs no lock of its own. Tests read it only after Put has returned.
    opt.on_put = [this](std::string_view rel, int64_t size) {
      puts_.push_back(std::string(rel) + " " + std::to_string(size));
    };
    return Must(OpenBucket(std::move(opt)));
  }
  std::vector<std::string> puts_;
  test::TempDir dir_{"bucket"};
};

TEST_F(BucketStoreTest, UploadsAreSignedAndCarryTheirHashAndCaching) {
  HTTPTestServer server([](const Request&) { return Status("200 OK"); });
  auto store = Open(server, "session-token");
  // At 300,003 bytes the body stays below kExpectContinueFrom (1,048,576), so the upload does not
  // wait for a "100 Continue" that the server may never send.
  const std::string object = std::string(300'000, 'o') + "end";
  const std::string hash = Hex(Sha256Sum(object));
  // The path must have the form objects/<hh>/<hash>, because HashFromName takes the last 64
  // characters of such a path as the payload hash without reading the file.
  const std::string object_rel = "objects/" + hash.substr(0, 2) + "/" + hash;
  const std::string local = dir_.Path("object");
  ASSERT_TRUE(test::WriteAll(local, object));
  // Named by content, the object's hash is taken from its name; the patch
  // index is hashed.
  const std::string index = dir_.Path("index");
  ASSERT_TRUE(test::WriteAll(index, "{}"));
  const LocalPut files[] = {{object_rel, local}, {"patches/index/3.json", index}};
  ASSERT_TRUE(store->Put(files).has_value());
  // This overload sends bytes from memory, so the three uploads together cover a hash from the
  // name, a hash from reading the file and a hash of the data passed in.
  ASSERT_TRUE(store->Put("timestamp.kvtm", "ts").has_value());

  const std::vector<Request> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const Request& r : reqs) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "PUT");
    EXPECT_TRUE(r.Header("authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKTEST/"))
        << r.Header("authorization");
    EXPECT_NE(r.Header("authorization").find("/eu-test-1/s3/aws4_request"), std::string::npos);
    // The hash is computed over the bytes the server received, so this also fails if a streamed
    // file arrives cut short or altered.
    EXPECT_EQ(r.Header("x-amz-content-sha256"), Hex(Sha256Sum(r.body)));
    EXPECT_EQ(r.Header("x-amz-security-token"), "session-token");
    EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(r.Header("user-agent"), "kvtstore/test");
    // The secret key is only an input to the signature and must not show up in any header, whereas
    // the access key is part of Credential.
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find("the-secret"), std::string::npos) << name;
    }
  }
  // The two local files are uploaded in parallel and may arrive in either order, so requests are
  // looked up by target. The pointers refer into reqs, which must stay alive and unchanged.
  std::map<std::string, const Request*> by_target;
  for (const Request& r : reqs) by_target[r.target] = &r;
  const Request* put_object = by_target.at("/engine/p/" + object_rel);
  EXPECT_EQ(put_object->body, object);
  EXPECT_EQ(put_object->Header("x-amz-content-sha256"), hash);
  // An object's content can never change under its name, so caches may keep it for a year; the
  // patch index may be reused for 300 seconds, and the timestamp has to be revalidated before each
  // reuse.
  EXPECT_EQ(put_object->Header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(by_target.at("/engine/p/patches/index/3.json")->Header("cache-control"), "max-age=300");
  EXPECT_EQ(by_target.at("/engine/p/timestamp.kvtm")->Header("cache-control"), "no-cache");
  // on_put runs in the order uploads finish, which varies between runs, so the entries are sorted
  // before comparing.
  std::sort(puts_.begin(), puts_.end());
  EXPECT_EQ(puts_, (std::vector<std::string>{object_rel + " 300003", "patches/index/3.json 2",
                                             "timestamp.kvtm 2"}));
}

TEST_F(BucketStoreTest, RetriesWhatMayPassAndStopsAtWhatWillNot) {
  struct Case {
    const char* name;
    // With two retries, a single 500 entry is served three times; Send then returns that last
    // answer, and its status ends up in the error text.
    std::vector<Reply> answers;  // the last one repeats
    size_t requests;
    std::string error;
  } cases[] = {
      {"a busy server, then success",
       {Status("503 Slow Down"), Status("429"), Status("200 OK")},
       3,
       ""},
      {"busy for good",
       {Status("500 Internal Server Error")},
       3,
       "PUT s3://engine/p/root/1.kvtm: 500 Internal Server Error"},
      {"a dropped connection, then success",
       [] {
         // The answer promises 100 bytes but carries the 7 of "partial". libcurl fails such a
         // transfer in spite of its 200 status, and Send must try again rather than count the file
         // as stored.
         Reply cut = Status("200 OK", "partial");
         cut.content_length = 100;
         return std::vector<Reply>{cut, Status("200 OK")};
       }(),
       2, ""},
      {"a wrong secret",
       {Status("403 Forbidden",
               "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The "
               "request signature we calculated does not match</Message></Error>")},
       1,
       "PUT s3://engine/p/root/1.kvtm: 403 Forbidden: SignatureDoesNotMatch: The request "
       "signature we calculated does not match (the server signs the request otherwise: check "
       "the secret key of access key AKTEST, from the environment)"},
      {"an unknown bucket",
       {Status("404 Not Found", "<Error><Code>NoSuchBucket</Code></Error>")},
       1,
       "PUT s3://engine/p/root/1.kvtm: 404 Not Found: NoSuchBucket (is -endpoint "
       "http://127.0.0.1:PORT the server that holds bucket engine?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler runs for the server while the test's thread waits in Put, hence the atomic
    // counter.
    std::atomic<size_t> n{0};
    HTTPTestServer server([&](const Request&) {
      const size_t i = n++;
      // The index stops at the last answer: with three answers, requests 0, 1 and 2 get their own
      // and any further one gets answer 2 again.
      return c.answers[std::min(i, c.answers.size() - 1)];
    });
    auto store = Open(server);
    const std::string error = ErrorText(store->Put("root/1.kvtm", "root"));
    std::string want = c.error;
    // The port is known only once the server runs, after the table was built, so the placeholder
    // is filled in here.
    if (const size_t at = want.find("PORT"); at != std::string::npos) {
      want.replace(at, 4, std::to_string(server.Port()));
    }
    EXPECT_EQ(error, want);
    // The count tells a refusal given up at once (one request) from one that was retried (three),
    // which the error text alone would not show.
    EXPECT_EQ(server.Requests().size(), c.requests);
  }
}

TEST_F(BucketStoreTest, ListingsFollowTheirPagesAndReadsTellMissingFiles) {
  HTTPTestServer server([](const Request& r) {
    // The order of these branches matters: the bare "/engine/?" below matches every listing
    // request, so the delimited listing and the follow-up page have to be recognised first.
    if (r.target.starts_with("/engine/?delimiter=")) {
      return Status("200 OK",
                    "<ListBucketResult><IsTruncated>false</IsTruncated>"
                    "<Contents><Key>p/channels/x.txt</Key><Size>1</Size></Contents>"
                    "<CommonPrefixes><Prefix>p/channels/beta/</Prefix></CommonPrefixes>"
                    "</ListBucketResult>");
    }
    // The second page includes "p/meta/", a folder marker that ListFiles must skip; that is why
    // three listed keys give two files.
    if (r.target.starts_with("/engine/?continuation-token=")) {
      return Status("200 OK",
                    "<ListBucketResult><IsTruncated>false</IsTruncated>"
                    "<Contents><Key>p/root/1.kvtm</Key><Size>9</Size><ETag>\"e2\"</ETag></Contents>"
                    "<Contents><Key>p/meta/</Key><Size>0</Size></Contents>"
                    "</ListBucketResult>");
    }
    if (r.target.starts_with("/engine/?")) {
      return Status("200 OK",
                    "<ListBucketResult><IsTruncated>true</IsTruncated>"
                    "<NextContinuationToken>a/b+c</NextContinuationToken>"
                    "<Contents><Key>p/timestamp.kvtm</Key><Size>4</Size><ETag>\"e1\"</ETag>"
                    "</Contents></ListBucketResult>");
    }
    // Only the target is compared, so this answers both the GET of Read and the HEAD of Exists.
    if (r.target == "/engine/p/timestamp.kvtm") return Status("200 OK", "tick", {"ETag: \"e1\""});
    return Status("404 Not Found", "<Error><Code>NoSuchKey</Code></Error>");
  });
  auto store = Open(server);
  const std::vector<StoreFile> files = Must(store->ListFiles(""));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].rel, "timestamp.kvtm");
  EXPECT_EQ(files[0].size, 4);
  EXPECT_EQ(files[0].etag, "e1");
  EXPECT_EQ(files[1].rel, "root/1.kvtm");
  const std::vector<Request> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The query as the signature is computed over it: sorted and encoded.
  EXPECT_EQ(reqs[0].target, "/engine/?list-type=2&prefix=p%2F");
  // The token a/b+c goes out as a%2Fb%2Bc. Left bare, the "+" could be read as a space, and the
  // signature would not cover the same query.
  EXPECT_EQ(reqs[1].target, "/engine/?continuation-token=a%2Fb%2Bc&list-type=2&prefix=p%2F");
  EXPECT_EQ(reqs[0].Header("x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // One folder's names, files and folders alike.
  EXPECT_EQ(Must(store->List("channels")), (std::vector<std::string>{"x.txt", "beta"}));
  EXPECT_EQ(server.Requests().back().target,
            "/engine/?delimiter=%2F&list-type=2&prefix=p%2Fchannels%2F");

  EXPECT_EQ(Must(store->Read("timestamp.kvtm")), "tick");
  // The size 4 is the Content-Length of the HEAD answer, the length of "tick".
  EXPECT_EQ(Must(store->Exists("timestamp.kvtm")), std::optional<int64_t>(4));
  // Exists reports a 404 as an empty value, while Read makes it a kNotFound error. PutLast depends
  // on that kind to tell an absent file from a read that failed.
  EXPECT_EQ(Must(store->Exists("root/9.kvtm")), std::nullopt);
  const auto missing = store->Read("root/9.kvtm");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().text(), "s3://engine/p/root/9.kvtm: no such file");
}

TEST_F(BucketStoreTest, TheLastWriteIsMadeOnlyOverWhatWasRead) {
  struct Case {
    const char* name;
    std::string now;         // what the bucket holds
    // Left empty where the first read already stops PutLast, so that no upload is expected.
    std::string put_status;  // the answer to a conditional upload
    std::string again;       // what a second read finds
    std::vector<std::string> methods;
    std::string error;
  } cases[] = {
      {"honoured", "old", "200 OK", "", {"GET", "PUT"}, ""},
      {"changed since the change was read",
       "newer",
       "",
       "",
       {"GET"},
       "s3://engine/p: timestamp.kvtm changed while this change was prepared; run "
       "the command again"},
      // A server that reads If-Match otherwise: unchanged on a second
      // read, the upload goes without the condition.
      {"refused on its condition, unchanged",
       "old",
       "412 Precondition Failed",
       "old",
       {"GET", "PUT", "GET", "PUT"},
       ""},
      {"refused on its condition, changed",
       "old",
       "412 Precondition Failed",
       "newer",
       {"GET", "PUT", "GET"},
       "s3://engine/p: timestamp.kvtm changed while this change was prepared; run "
       "the command again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> gets{0};
    HTTPTestServer server([&](const Request& r) {
      if (r.method == "GET") {
        // The first GET finds now and any later one again, while the ETag stays the same; PutLast
        // therefore has to notice a change by comparing contents.
        return Status("200 OK", gets++ == 0 ? c.now : c.again, {"ETag: \"tag1\""});
      }
      // Only an upload with the condition gets the scripted status. The second, unconditional one
      // falls through to 200, which lets the unchanged case succeed.
      if (r.Has("if-match")) return Status(c.put_status);
      return Status("200 OK");
    });
    auto store = Open(server);
    EXPECT_EQ(ErrorText(store->PutLast("timestamp.kvtm", "new", std::string("old"))), c.error);
    std::vector<std::string> methods;
    for (const Request& r : server.Requests()) methods.push_back(r.method);
    EXPECT_EQ(methods, c.methods);
    const auto reqs = server.Requests();
    // The case stopped by its first read has no second request. In the others the quotes are back:
    // OnHeader strips them and PutLast adds them again.
    if (reqs.size() > 1) EXPECT_EQ(reqs[1].Header("if-match"), "\"tag1\"");
  }
  // Where there was none, none may have come.
  HTTPTestServer empty([](const Request& r) {
    // A 404 without a body is enough, since Get decides by the status alone.
    if (r.method == "GET") return Status("404 Not Found");
    return Status("200 OK");
  });
  auto store = Open(empty);
  // Passing nullopt states that the bucket holds no such file; had the GET found one, PutLast
  // would fail with the "changed" error before uploading.
  ASSERT_TRUE(store->PutLast("timestamp.kvtm", "first", std::nullopt).has_value());
  // With no ETag to match, "*" asks the server to refuse the upload if any object has appeared
  // under the name since the read.
  EXPECT_EQ(empty.Requests().back().Header("if-none-match"), "*");
  EXPECT_EQ(empty.Requests().back().body, "first");
}

}  // namespace
}  // namespace kvt::publish
