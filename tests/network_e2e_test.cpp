// bootstrap over a broken network: connections torn down in the middle of a
// body, a transfer that stalls until Ctrl+C, bursts of 503, servers that
// ignore or misanswer byte ranges, endless bodies. Each run either ends with
// the signed files in place or fails cleanly and picks up where it stopped
// on the next run. The faults come from a scriptable server serving the
// store folder, and from nginx.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "crypto/sha256.h"
#include "platform/spawn.h"
#include "release/content_address.h"
#include "testing/http_test_server.h"
#include "testing/nginx_server.h"
#include "testing/release_fixture.h"
#include "testing/store_server.h"
#include "testing/test_ca.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Reply Answered(const std::string& status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class NetworkTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Publish(Version(1), "b1").code, 0);
    ASSERT_EQ(Bootstrap({"update"}).code, 0);
    fs::copy(install_, base_ / "v1-install", fs::copy_options::recursive);
    ASSERT_EQ(Publish(Version(2), "b2").code, 0);
  }

  // Release 2 brings big.bin, large enough to be cut in the middle.
  static Files Version(int n) {
    Files files = {{"data/a.bin", Incompressible(20'000, n)},
                   {"data/b.txt", Compressible(30'000, 'b')}};
    if (n == 2) files["data/big.bin"] = Incompressible(400'000, 42);
    return files;
  }
  std::string Big() const { return Version(2).at("data/big.bin"); }
  std::string BigPath() const { return ObjectPath(Sha256Sum(Big())); }
  fs::path BigPart() const { return In("cache/downloads/" + Hex(Sha256Sum(Big())) + ".part"); }

  void StartAtVersion1() {
    fs::remove_all(install_);
    fs::copy(base_ / "v1-install", install_, fs::copy_options::recursive);
  }

  void ExpectVersion2Installed() {
    for (const auto& [rel, content] : Version(2))
      EXPECT_TRUE(Read("game/2/" + rel) == content) << rel;
    EXPECT_NE(Read("launcher/state/current.json").find("\"dir\": \"game/2\""), std::string::npos);
  }

  // Checks status records (files of JSON lines, ".jsonl") against the
  // published schema.
  void ExpectValidStatus(const std::vector<fs::path>& files) {
    const std::string source = KVT_SOURCE_DIR;
    std::vector<std::string> args = {source + "/tests/validate_json.py",
                                     source + "/docs/status.schema.json", "status"};
    for (const fs::path& f : files) args.push_back(f.string());
    const Ran r = RunBinary("/usr/bin/python3", args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }

  // The install as the player sees it: without staging folders.
  std::map<std::string, std::string> Installed() const {
    auto out = Listing();
    std::erase_if(out, [](const auto& kv) { return kv.first.starts_with("game/2.partial"); });
    return out;
  }
};

// The first half of content, announced as the whole, then a reset.
Reply CutInHalf(const std::string& content) {
  Reply r = Answered("200 OK", content.substr(0, content.size() / 2));
  r.content_length = static_cast<long long>(content.size());
  r.reset = true;
  return r;
}
Reply Unavailable() { return Answered("503 Service Unavailable", ""); }

TEST_F(NetworkTest, TransientFaultsAreRetriedAndDownloadsResume) {
  const std::string big = BigPath();
  const std::string half_range = "bytes=" + std::to_string(Big().size() / 2) + "-";
  struct Case {
    std::string name;
    std::string path;  // the store path the fault hits
    StoreServer::Fault fault;
    // What the requests for that path must show: count, and the Range header
    // of each ("" for none).
    std::vector<std::string> ranges;
  } cases[] = {
      {"connection reset in the middle of an object",
       big,
       [](const Request&, int nth, const std::string& c) -> std::optional<Reply> {
         if (nth == 0) return CutInHalf(c);
         return std::nullopt;
       },
       {"", half_range}},
      {"connection reset in the middle of the timestamp",
       "timestamp.kvtm",
       [](const Request&, int nth, const std::string& c) -> std::optional<Reply> {
         if (nth == 0) return CutInHalf(c);
         return std::nullopt;
       },
       {"", ""}},
      {"burst of 503 on the timestamp",
       "timestamp.kvtm",
       [](const Request&, int nth, const std::string&) -> std::optional<Reply> {
         if (nth < 2) return Unavailable();
         return std::nullopt;
       },
       {"", "", ""}},
      {"burst of 503 on an object",
       big,
       [](const Request&, int nth, const std::string&) -> std::optional<Reply> {
         if (nth < 2) return Unavailable();
         return std::nullopt;
       },
       {"", "", ""}},
      {"503 on the resumed request after a reset",
       big,
       [](const Request&, int nth, const std::string& c) -> std::optional<Reply> {
         if (nth == 0) return CutInHalf(c);
         if (nth == 1) return Unavailable();
         return std::nullopt;
       },
       {"", half_range, half_range}},
      {"server that ignores Range and sends the whole object again",
       big,
       [](const Request&, int nth, const std::string& c) -> std::optional<Reply> {
         if (nth == 0) return CutInHalf(c);
         return Answered("200 OK", c);
       },
       {"", half_range}},
      {"server that answers a range with the whole object as 206",
       big,
       [](const Request&, int nth, const std::string& c) -> std::optional<Reply> {
         // The completed file is the first half twice over: its hash check
         // fails, so it is thrown away and fetched once more from the start.
         if (nth == 0) return CutInHalf(c);
         if (nth == 1) return Answered("206 Partial Content", c);
         return std::nullopt;
       },
       {"", half_range, ""}},
  };
  std::vector<fs::path> lines;  // the JSON lines of each run
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAtVersion1();
    StoreServer server(store_, [&](const Request& r, int nth, const std::string& content) {
      return r.target == "/" + c.path ? c.fault(r, nth, content) : std::nullopt;
    });
    store_url_ = server.URL();
    const Ran r = Bootstrap({"-json", "update"});
    EXPECT_EQ(r.code, 0) << r.err;
    ExpectVersion2Installed();
    // Each retry is told as it begins, naming the request and its failure.
    const size_t told = r.err.find("\nretrying in 0.5s (attempt 2 of 6): GET ");
    ASSERT_NE(told, std::string::npos) << r.err;
    const std::string line = r.err.substr(told + 1, r.err.find('\n', told + 1) - told - 1);
    EXPECT_NE(line.find(c.path), std::string::npos) << r.err;
    // A front end is told as much, in the JSON lines (and the status file):
    // the same words, the attempt of how many, and when it begins. The
    // next phase or the store's bytes clear it again.
    const size_t json = r.out.find(",\"retry\":\"" + line +
                                   "\",\"retryAttempt\":2,\"retryAttempts\":6,\"retryAt\":\"");
    EXPECT_NE(json, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2)).find("\"retry"), std::string::npos)
        << r.out;
    lines.push_back(base_ / (std::to_string(lines.size()) + ".jsonl"));
    ASSERT_TRUE(WriteAll(lines.back(), r.out));
    std::vector<std::string> ranges;
    for (const Request& req : server.RequestsFor(c.path))
      ranges.push_back(req.Header("range"));
    // A run may read the timestamp again once the update is done (a later
    // refresh); only the reads of the first refresh meet the fault.
    if (c.path == "timestamp.kvtm" && ranges.size() > c.ranges.size())
      ranges.resize(c.ranges.size());
    EXPECT_EQ(ranges, c.ranges);
  }
  ExpectValidStatus(lines);
}

TEST_F(NetworkTest, StalledTransferEndsWithCtrlCAndResumesOnTheNextRun) {
  // The first request for big.bin gets half the object, then silence.
  StoreServer server(
      store_,
      [&](const Request& r, int nth, const std::string& c) -> std::optional<Reply> {
        if (r.target != "/" + BigPath() || nth > 0) return std::nullopt;
        Reply stalled = Answered("200 OK", c.substr(0, c.size() / 2));
        stalled.content_length = static_cast<long long>(c.size());
        stalled.stall = true;
        return stalled;
      });
  store_url_ = server.URL();
  const auto before = Installed();

  auto proc = StartBootstrap({"update"});
  ASSERT_TRUE(proc.has_value()) << proc.error().text();
  const auto half = static_cast<std::uintmax_t>(Big().size() / 2);
  std::error_code ec;
  for (int i = 0; i < 1500 && fs::file_size(BigPart(), ec) != half; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(fs::file_size(BigPart(), ec), half);
  ::kill(proc->Pid(), SIGINT);
  const auto code = proc->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string status = Read("launcher/status.json");
  EXPECT_NE(status.find("\"phase\":\"error\""), std::string::npos) << status;
  EXPECT_NE(status.find("operation cancelled"), std::string::npos) << status;
  EXPECT_EQ(Installed(), before);
  EXPECT_EQ(fs::file_size(BigPart(), ec), half);  // kept for the next run

  const Ran r = Bootstrap({"update"});
  EXPECT_EQ(r.code, 0) << r.err;
  ExpectVersion2Installed();
  const auto requests = server.RequestsFor(BigPath());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("range"), "bytes=" + std::to_string(half) + "-");
}

TEST_F(NetworkTest, EndlessMetadataBodyIsCutAtItsLimit) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"timestamp.kvtm", "GET timestamp.kvtm: larger than 16384 bytes"},
      {"root/2.kvtm", "GET root/2.kvtm: larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    StartAtVersion1();
    const auto before = Installed();
    // A terabyte announced, a mebibyte sent: the client must stop reading
    // one byte past the limit, not wait for the rest.
    StoreServer server(
        store_, [&](const Request& r, int, const std::string&) -> std::optional<Reply> {
          if (r.target != "/" + c.path) return std::nullopt;
          Reply endless = Answered("200 OK", std::string(1 << 20, 'x'));
          endless.content_length = 1LL << 40;
          return endless;
        });
    store_url_ = server.URL();
    const Ran r = Bootstrap({"update"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(" ERROR " + c.error + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(server.RequestsFor(c.path).size(), 1u);  // not retried
    EXPECT_EQ(Installed(), before);
  }
}

TEST_F(NetworkTest, NginxDownloadInterruptedByCtrlCResumesWithARange) {
  if (!fs::exists(NginxServer::kBinary)) GTEST_SKIP() << "no nginx";
  fs::create_directories(base_ / "slow");
  NginxServer slow(store_.string(), (base_ / "slow").string());
  slow.SetRateLimit(64 * 1024);
  std::string error;
  ASSERT_TRUE(slow.Start(&error)) << error;
  store_url_ = slow.URL("/");
  const auto before = Installed();

  auto proc = StartBootstrap({"update"});
  ASSERT_TRUE(proc.has_value()) << proc.error().text();
  std::error_code ec;
  for (int i = 0; i < 1500 && !(fs::file_size(BigPart(), ec) > 50'000 && !ec); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(fs::file_size(BigPart(), ec), 50'000u);
  ::kill(proc->Pid(), SIGINT);
  const auto code = proc->Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(Installed(), before);
  const auto kept = fs::file_size(BigPart(), ec);
  ASSERT_GT(kept, 50'000u);
  ASSERT_LT(kept, Big().size());

  // The next run, through an nginx without the limit, continues the file.
  fs::create_directories(base_ / "fast");
  NginxServer fast(store_.string(), (base_ / "fast").string());
  ASSERT_TRUE(fast.Start(&error)) << error;
  store_url_ = fast.URL("/");
  const Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  ExpectVersion2Installed();
  EXPECT_NE(fast.AccessLog().find(" 206 GET /" + BigPath() + " "), std::string::npos)
      << fast.AccessLog();
}

TEST_F(NetworkTest, NginxObjectLongerThanSignedIsReadOnlyToItsSize) {
  if (!fs::exists(NginxServer::kBinary)) GTEST_SKIP() << "no nginx";
  {
    std::ofstream out(store_ / BigPath(), std::ios::binary | std::ios::app);
    out << std::string(16 << 20, 'x');
  }
  fs::create_directories(base_ / "nginx");
  NginxServer nginx(store_.string(), (base_ / "nginx").string());
  std::string error;
  ASSERT_TRUE(nginx.Start(&error)) << error;
  store_url_ = nginx.URL("/");
  const Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  ExpectVersion2Installed();
  // big.bin and the changed a.bin, both stored as they are.
  const size_t signed_bytes = Big().size() + Version(2).at("data/a.bin").size();
  EXPECT_NE(r.err.find("\"downloadedBytes\":" + std::to_string(signed_bytes) + ","),
            std::string::npos)
      << r.err;
}

// One run's requests, the metadata's included, share keep-alive connections:
// never more of them than downloads in flight. Each connection lost after a
// request costs a round trip (two with TLS) on a real line.
TEST_F(NetworkTest, NginxRunOpensNoMoreConnectionsThanRequestsInFlight) {
  // Each body longer than the clients' 32 KiB buffer, so that it arrives in
  // several pieces and the transfer's end comes after its last byte.
  Files files;
  for (int i = 0; i < 200; ++i) {
    files["data/" + std::to_string(i) + ".bin"] = Incompressible(40'000 + 97 * i, 1'000 + i);
  }
  ASSERT_EQ(Publish(files, "b3").code, 0);
  ServeThroughNginx();
  if (IsSkipped() || HasFatalFailure()) return;
  const Ran r = Bootstrap({"-parallel", "4", "update"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& [rel, content] : files) EXPECT_TRUE(Read("game/3/" + rel) == content) << rel;
  // "<connection> <status> <request line>" per request.
  std::istringstream log(nginx_->AccessLog(200));
  std::set<std::string> connections;
  size_t requests = 0;
  for (std::string line; std::getline(log, line); ++requests) {
    connections.insert(line.substr(0, line.find(' ')));
  }
  EXPECT_GE(requests, 200u);
  EXPECT_LE(connections.size(), 4u) << requests << " requests";
}

// Over HTTPS with a server that offers HTTP/2, the whole run, metadata
// included, is streams of one connection, however many downloads run at
// once: by default (no -parallel) that is many.
TEST_F(NetworkTest, NginxHTTP2RunUsesOneConnection) {
  if (!fs::exists(NginxServer::kBinary) || !fs::exists(TestCA::kOpenSSL)) {
    GTEST_SKIP() << "needs nginx and openssl";
  }
  Files files;
  for (int i = 0; i < 100; ++i) {
    files["data/" + std::to_string(i) + ".bin"] = Incompressible(40'000 + 97 * i, 2'000 + i);
  }
  ASSERT_EQ(Publish(files, "b3").code, 0);
  fs::create_directories(base_ / "pki");
  fs::create_directories(base_ / "h2");
  TestCA ca;
  std::string error;
  ASSERT_TRUE(MakeTestCA((base_ / "pki").string(), &ca, &error)) << error;
  NginxServer nginx(store_.string(), (base_ / "h2").string());
  nginx.UseTLS(ca.cert_file, ca.key_file);
  nginx.UseHTTP2();
  ASSERT_TRUE(nginx.Start(&error)) << error;
  store_url_ = nginx.URL("/");
  const Ran r = Bootstrap({"-ca-file", ca.ca_file, "update"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& [rel, content] : files) EXPECT_TRUE(Read("game/3/" + rel) == content) << rel;
  std::istringstream log(nginx.AccessLog(100));
  std::set<std::string> connections;
  size_t requests = 0;
  for (std::string line; std::getline(log, line); ++requests) {
    connections.insert(line.substr(0, line.find(' ')));
    EXPECT_TRUE(line.ends_with(" HTTP/2.0")) << line;
  }
  EXPECT_GE(requests, 100u);
  EXPECT_EQ(connections.size(), 1u) << requests << " requests";
}

// A private store behind a certificate of its own authority: refused at the
// first attempt without -ca-file, installed with it; a wrong -ca-file is a
// set-up error before anything is fetched.
TEST_F(NetworkTest, NginxTLSStoreWithItsOwnAuthorityNeedsCAFile) {
  if (!fs::exists(NginxServer::kBinary) || !fs::exists(TestCA::kOpenSSL)) {
    GTEST_SKIP() << "needs nginx and openssl";
  }
  fs::create_directories(base_ / "pki");
  fs::create_directories(base_ / "tls");
  TestCA ca;
  std::string error;
  ASSERT_TRUE(MakeTestCA((base_ / "pki").string(), &ca, &error)) << error;
  NginxServer nginx(store_.string(), (base_ / "tls").string());
  nginx.UseTLS(ca.cert_file, ca.key_file);
  ASSERT_TRUE(nginx.Start(&error)) << error;
  store_url_ = nginx.URL("/");
  const auto before = Installed();

  const Ran refused = Bootstrap({"update"});
  EXPECT_EQ(refused.code, 1) << refused.err;
  EXPECT_NE(refused.err.find(" ERROR GET " + nginx.URL("/root/2.kvtm") +
                             ": the server's certificate is not trusted ("),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("); if the store uses a private certificate authority, give its "
                             "certificate with -ca-file\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("retrying"), std::string::npos) << refused.err;
  EXPECT_EQ(Installed(), before);
  // A kind of its own for a front end, not "Failed".
  const std::string status = Read("launcher/status.json");
  EXPECT_NE(status.find("\"errorKind\":\"Certificate\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"exitCode\":1,"), std::string::npos) << status;

  const std::string missing = (base_ / "pki/missing.pem").string();
  const Ran wrong = Bootstrap({"-ca-file", missing, "update"});
  EXPECT_EQ(wrong.code, 2) << wrong.err;
  EXPECT_NE(wrong.err.find("-ca-file " + missing + ": "), std::string::npos) << wrong.err;

  const Ran r = Bootstrap({"-ca-file", ca.ca_file, "update"});
  ASSERT_EQ(r.code, 0) << r.err;
  ExpectVersion2Installed();
}

}  // namespace
}  // namespace kvt::test
