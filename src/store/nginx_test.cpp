// End to end through nginx, the server a store is normally published with:
// keep-alive connections, real range answers, concurrent workers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <set>
#include <random>
#include <sstream>
#include <thread>

#include "store/http_source.h"
#include "testing/files.h"
#include "testing/nginx_server.h"
#include "testing/test_ca.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(test::NginxServer::kBinary)) {
      GTEST_SKIP() << test::NginxServer::kBinary << " is not installed";
    }
    std::filesystem::create_directories(dir_.Dir() / "nginx");
    std::filesystem::create_directories(dir_.Dir() / "www/stable/engine");
    Put("www/stable/engine/timestamp.kvtm", "signed timestamp");
    std::mt19937 rng(7);
    for (int i = 0; i < 6; ++i) {
      std::string obj(300 * 1024 + i, '\0');
      for (char& c : obj) c = static_cast<char>(rng());
      objects_.push_back(obj);
      Put("www/stable/engine/objects/aa/" + std::to_string(i), obj);
    }
    server_.emplace(dir_.Path("www"), dir_.Path("nginx"));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    auto src = NewHTTPSource(server_->URL("/stable/engine"));
    ASSERT_TRUE(src.has_value()) << src.error().text();
    src_ = *src;
    src_->backoff = std::chrono::milliseconds(1);
  }
  std::string Path(const std::string& rel) const { return dir_.Path(rel); }
  void Put(const std::string& rel, const std::string& data) const {
    test::WriteAll(dir_.Dir() / rel, data);
  }
  std::string Get(const std::string& rel) const { return test::ReadAll(dir_.Dir() / rel); }

  // Declared before the server, so nginx is stopped before its folders go.
  test::TempDir dir_{"nginx"};
  std::optional<test::NginxServer> server_;
  std::shared_ptr<HTTPSource> src_;
  std::vector<std::string> objects_;
};

TEST_F(NginxTest, Fetch) {
  auto found = src_->Fetch(Context(), "timestamp.kvtm", 100);
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->data, "signed timestamp");

  auto missing = src_->Fetch(Context(), "root/9.kvtm", 100);
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_FALSE(missing->found);

  auto large = src_->Fetch(Context(), "timestamp.kvtm", 4);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().text(), "GET timestamp.kvtm: larger than 4 bytes");
}

TEST_F(NginxTest, SequentialRequestsReuseOneConnection) {
  for (int i = 0; i < 3; ++i) {
    auto got = src_->Fetch(Context(), "timestamp.kvtm", 100);
    ASSERT_TRUE(got.has_value()) << got.error().text();
  }
  std::istringstream log(server_->AccessLog(3));
  std::vector<std::string> connections;
  for (std::string line; std::getline(log, line);) {
    connections.push_back(line.substr(0, line.find(' ')));
  }
  ASSERT_EQ(connections.size(), 3u);
  EXPECT_THAT(connections, ::testing::Each(connections.front()));
}

TEST_F(NginxTest, DownloadResumes) {
  const std::string& obj = objects_[0];
  const auto size = static_cast<int64_t>(obj.size());
  struct Case {
    const char* name;
    std::optional<std::string> have;
    int64_t progress;  // bytes reported: only what had to be transferred
  } cases[] = {
      {"fresh", std::nullopt, size},
      {"resumed by a range request", obj.substr(0, 100000), size - 100000},
      {"longer file starts over", obj + "tail", size},
      {"complete", obj, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("dest.part"));
    if (c.have) Put("dest.part", *c.have);
    std::atomic<int64_t> reported{0};
    const Status st = src_->Download(Context(), "objects/aa/0", size, Path("dest.part"),
                                     [&](int64_t n) { reported += n; });
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_TRUE(Get("dest.part") == obj);
    EXPECT_EQ(reported.load(), c.progress);
  }
}

TEST_F(NginxTest, ConcurrentDownloadsShareOneSource) {
  std::vector<std::thread> workers;
  std::vector<Status> results(objects_.size());
  for (size_t w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      // Each worker takes every third object, in turn, as the installer's
      // pool does with its queue.
      for (size_t i = w; i < objects_.size(); i += 3) {
        results[i] = src_->Download(Context(), "objects/aa/" + std::to_string(i),
                                    static_cast<int64_t>(objects_[i].size()),
                                    Path("dest" + std::to_string(i)), {});
      }
    });
  }
  for (auto& t : workers) t.join();
  for (size_t i = 0; i < objects_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i].has_value()) << results[i].error().text();
    EXPECT_TRUE(Get("dest" + std::to_string(i)) == objects_[i]);
  }
}

// The connections nginx has accepted so far, from its counters.
Result<int64_t> AcceptedConnections(const test::NginxServer& server) {
  // A client of its own each time: a reused connection would not count.
  TRY_ASSIGN(auto client, HTTPClient::New());
  TRY_ASSIGN(auto resp, client->Get(Context(), server.StatusURL(), {}));
  std::string text;
  char buf[512];
  for (;;) {
    TRY_ASSIGN(const size_t n, resp->Read(buf));
    if (n == 0) break;
    text.append(buf, n);
  }
  // "Active connections: 1\nserver accepts handled requests\n 4 4 3\n..."
  const size_t at = text.find("requests\n");
  if (at == std::string::npos) return Fail("no counters in " + text);
  std::istringstream counters(text.substr(at + 9));
  int64_t accepts = 0;
  if (!(counters >> accepts)) return Fail("no counters in " + text);
  return accepts;
}

// A certificate that is not trusted fails the same way on every attempt, so
// the first failure is the answer.
TEST(NginxTLSTest, AnUntrustedCertificateFailsAtTheFirstAttempt) {
  if (!std::filesystem::exists(test::NginxServer::kBinary) ||
      !std::filesystem::exists(test::TestCA::kOpenSSL)) {
    GTEST_SKIP() << "needs " << test::NginxServer::kBinary << " and " << test::TestCA::kOpenSSL;
  }
  test::TempDir dir("nginx-tls");
  std::filesystem::create_directories(dir.Dir() / "nginx");
  std::filesystem::create_directories(dir.Dir() / "pki");
  test::WriteAll(dir.Dir() / "www/stable/engine/timestamp.kvtm", "signed timestamp");
  // Issued by an authority of the test's own, so no trust store has it.
  test::TestCA ca;
  std::string error;
  ASSERT_TRUE(test::MakeTestCA(dir.Path("pki"), &ca, &error)) << error;
  test::NginxServer server(dir.Path("www"), dir.Path("nginx"));
  server.UseTLS(ca.cert_file, ca.key_file);
  ASSERT_TRUE(server.Start(&error)) << error;
  auto src = NewHTTPSource(server.URL("/stable/engine"));
  ASSERT_TRUE(src.has_value()) << src.error().text();
  (*src)->backoff = std::chrono::milliseconds(1);

  const auto before = AcceptedConnections(server);
  ASSERT_TRUE(before.has_value()) << before.error().text();
  const auto got = (*src)->Fetch(Context(), "timestamp.kvtm", 100);
  const auto after = AcceptedConnections(server);
  ASSERT_TRUE(after.has_value()) << after.error().text();

  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(Is(got.error(), ErrorKind::kRetryable));
  // A kind of its own, the library's reason, and what to do about it.
  EXPECT_EQ(got.error().kind(), ErrorKind::kCertificate);
  EXPECT_EQ(ErrorKindName(got.error()), "Certificate");
  EXPECT_THAT(
      got.error().text(),
      ::testing::MatchesRegex("GET " + server.URL("/stable/engine/timestamp.kvtm") +
                              ": the server's certificate is not trusted \\(.*certificate.*\\); "
                              "if the store uses a private certificate authority, give its "
                              "certificate with -ca-file"));
  // The one attempt's connection, and the second count's own.
  EXPECT_EQ(*after - *before, 2);

  // Any request of the client meets it, a POST (as to the authentication
  // service) too; the hint is the store's, whose -ca-file it names.
  auto client = HTTPClient::New();
  ASSERT_TRUE(client.has_value()) << client.error().text();
  const auto posted = (*client)->Post(Context(), server.URL("/v1/auth/login"), {}, "{}");
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error().kind(), ErrorKind::kCertificate);
  EXPECT_TRUE(posted.error().text().starts_with("POST " + server.URL("/v1/auth/login") +
                                                ": the server's certificate is not trusted ("))
      << posted.error().text();
  EXPECT_THAT(posted.error().text(), ::testing::Not(::testing::HasSubstr("-ca-file")));
}

// A private store's certificate, issued by an authority of its own: refused
// like any unknown one, and trusted once the client is told of the authority.
TEST(NginxTLSTest, ACertificateFromTheExtraCAFileIsTrusted) {
  if (!std::filesystem::exists(test::NginxServer::kBinary) ||
      !std::filesystem::exists(test::TestCA::kOpenSSL)) {
    GTEST_SKIP() << "needs " << test::NginxServer::kBinary << " and " << test::TestCA::kOpenSSL;
  }
  test::TempDir dir("nginx-ca");
  std::filesystem::create_directories(dir.Dir() / "nginx");
  std::filesystem::create_directories(dir.Dir() / "pki");
  test::WriteAll(dir.Dir() / "www/stable/engine/timestamp.kvtm", "signed timestamp");
  test::TestCA ca;
  std::string error;
  ASSERT_TRUE(test::MakeTestCA(dir.Path("pki"), &ca, &error)) << error;
  test::NginxServer server(dir.Path("www"), dir.Path("nginx"));
  server.UseTLS(ca.cert_file, ca.key_file);
  ASSERT_TRUE(server.Start(&error)) << error;

  auto plain = NewHTTPSource(server.URL("/stable/engine"));
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  (*plain)->backoff = std::chrono::milliseconds(1);
  const auto refused = (*plain)->Fetch(Context(), "timestamp.kvtm", 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(Is(refused.error(), ErrorKind::kRetryable));

  auto trusting = NewHTTPSource(server.URL("/stable/engine"), {.ca_file = ca.ca_file});
  ASSERT_TRUE(trusting.has_value()) << trusting.error().text();
  const auto got = (*trusting)->Fetch(Context(), "timestamp.kvtm", 100);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->found);
}

TEST(HTTPClientCAFileTest, AFileWithoutACertificateIsRefusedAtOnce) {
  test::TempDir dir("ca-file");
  test::WriteAll(dir.Dir() / "empty.pem", "not a certificate\n");
  const auto missing = HTTPClient::New({.ca_file = dir.Path("missing.pem")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().text(), ::testing::HasSubstr(dir.Path("missing.pem")));
  const auto empty = HTTPClient::New({.ca_file = dir.Path("empty.pem")});
  ASSERT_FALSE(empty.has_value());
  EXPECT_THAT(empty.error().text(), ::testing::HasSubstr("no PEM certificate"));
}

// The client's connections as nginx counts them, with many requests at once:
// over HTTPS the server offers HTTP/2 and every request is a stream of one
// connection; over plain HTTP/1.1 each connection carries one request at a
// time and is reused once idle.
class NginxConnectionsTest : public ::testing::Test {
 protected:
  static constexpr int kObjects = 32;

  void SetUp() override {
    if (!std::filesystem::exists(test::NginxServer::kBinary) ||
        !std::filesystem::exists(test::TestCA::kOpenSSL)) {
      GTEST_SKIP() << "needs " << test::NginxServer::kBinary << " and " << test::TestCA::kOpenSSL;
    }
    std::filesystem::create_directories(dir_.Dir() / "nginx");
    std::filesystem::create_directories(dir_.Dir() / "pki");
    std::mt19937 rng(11);
    for (int i = 0; i < kObjects; ++i) {
      // From a few bytes to several of the client's chunks, so that some
      // bodies wait, paused, for their reader.
      std::string obj(1 + static_cast<size_t>(i) * 9'973, '\0');
      for (char& c : obj) c = static_cast<char>(rng());
      objects_.push_back(obj);
      test::WriteAll(dir_.Dir() / ("www/" + std::to_string(i)), obj);
    }
  }

  // Starts nginx: HTTPS offering HTTP/2 when tls, else plain HTTP/1.1, and a
  // client trusting it.
  void Serve(bool tls) {
    // A work folder of its own each time, so that the access log is this
    // server's alone.
    const std::string work = "nginx/" + std::to_string(serves_++);
    std::filesystem::create_directories(dir_.Dir() / work);
    server_.reset();
    server_.emplace(dir_.Path("www"), dir_.Path(work));
    HTTPClientOptions options;
    if (tls) {
      test::TestCA ca;
      std::string error;
      ASSERT_TRUE(test::MakeTestCA(dir_.Path("pki"), &ca, &error)) << error;
      server_->UseTLS(ca.cert_file, ca.key_file);
      server_->UseHTTP2();
      options.ca_file = ca.ca_file;
    }
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    auto client = HTTPClient::New(options);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    client_ = *client;
  }

  // Reads the whole body through a buffer of buf_size bytes.
  static Result<std::string> ReadBody(HTTPResponse& resp, size_t buf_size) {
    std::string out;
    std::vector<char> buf(buf_size);
    for (;;) {
      TRY_ASSIGN(const size_t n, resp.Read(buf));
      if (n == 0) return out;
      out.append(buf.data(), n);
    }
  }

  Result<std::string> GetObject(int i, size_t buf_size) const {
    TRY_ASSIGN(auto resp, client_->Get(Context(), server_->URL("/" + std::to_string(i)), {}));
    if (resp->Code() != 200) return Fail(resp->StatusText());
    return ReadBody(*resp, buf_size);
  }

  // The connections of the first `requests` requests in the access log, and
  // the protocols they were made with.
  void Logged(size_t requests, std::set<std::string>* connections,
              std::set<std::string>* protocols) const {
    std::istringstream log(server_->AccessLog(requests));
    size_t lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
      connections->insert(line.substr(0, line.find(' ')));
      protocols->insert(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(lines, requests);
  }

  test::TempDir dir_{"nginx-conns"};
  int serves_ = 0;
  std::optional<test::NginxServer> server_;
  std::shared_ptr<HTTPClient> client_;
  std::vector<std::string> objects_;
};

TEST_F(NginxConnectionsTest, ConcurrentRequestsShareConnections) {
  struct Case {
    const char* name;
    bool tls;
    const char* protocol;
    size_t max_connections;
  } cases[] = {
      {"HTTPS: streams of one HTTP/2 connection", true, "HTTP/2.0", 1},
      {"HTTP/1.1: no more connections than requests in flight", false, "HTTP/1.1", kObjects},
  };
  constexpr int kRounds = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.tls);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(client_->Multiplexes()) << "before any answer";
    std::latch start(kObjects);
    std::vector<std::thread> workers;
    std::vector<std::vector<Result<std::string>>> got(kObjects);
    for (int w = 0; w < kObjects; ++w) {
      workers.emplace_back([&, w] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          // Small buffers leave part of a chunk waiting between reads.
          got[w].push_back(GetObject((w + round) % kObjects, w % 2 == 0 ? 1'000 : 64 * 1024));
        }
      });
    }
    for (auto& t : workers) t.join();
    for (int w = 0; w < kObjects; ++w) {
      for (int round = 0; round < kRounds; ++round) {
        const auto& body = got[w][round];
        ASSERT_TRUE(body.has_value()) << w << "/" << round << ": " << body.error().text();
        EXPECT_TRUE(*body == objects_[(w + round) % kObjects]) << w << "/" << round;
      }
    }
    std::set<std::string> connections;
    std::set<std::string> protocols;
    Logged(kObjects * kRounds, &connections, &protocols);
    EXPECT_LE(connections.size(), c.max_connections);
    EXPECT_THAT(protocols, ::testing::ElementsAre(c.protocol));
    // What lets the installer keep many more requests in flight.
    EXPECT_EQ(client_->Multiplexes(), c.tls);
  }
}

// A response dropped in the middle of its body ends its own transfer only:
// over HTTP/2 the stream is reset and the connection goes on carrying the
// others.
TEST_F(NginxConnectionsTest, AResponseDroppedMidBodyLeavesTheOthersWhole) {
  struct Case {
    const char* name;
    bool tls;
  } cases[] = {{"HTTP/2", true}, {"HTTP/1.1", false}};
  // Far longer than what a dropped response still takes in to end its
  // transfer, so that it is cut.
  std::string large(4 << 20, '\0');
  std::mt19937 rng(5);
  for (char& c : large) c = static_cast<char>(rng());
  for (int i = 0; i < 4; ++i) test::WriteAll(dir_.Dir() / ("www/large" + std::to_string(i)), large);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.tls);
    if (HasFatalFailure()) return;
    std::vector<std::unique_ptr<HTTPResponse>> resps;
    std::vector<std::string> bodies(4);
    for (int i = 0; i < 4; ++i) {
      auto resp = client_->Get(Context(), server_->URL("/large" + std::to_string(i)), {});
      ASSERT_TRUE(resp.has_value()) << resp.error().text();
      char buf[100];
      const auto n = (*resp)->Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().text();
      bodies[i].assign(buf, *n);
      resps.push_back(std::move(*resp));
    }
    resps[1].reset();
    for (int i : {0, 2, 3}) {
      SCOPED_TRACE(i);
      auto rest = ReadBody(*resps[i], 64 * 1024);
      ASSERT_TRUE(rest.has_value()) << rest.error().text();
      EXPECT_TRUE(bodies[i] + *rest == large);
    }
    resps.clear();
    // And the client goes on: the dropped object again, whole.
    auto again = client_->Get(Context(), server_->URL("/large1"), {});
    ASSERT_TRUE(again.has_value()) << again.error().text();
    auto body = ReadBody(**again, 64 * 1024);
    ASSERT_TRUE(body.has_value()) << body.error().text();
    EXPECT_TRUE(*body == large);
    again->reset();
    if (c.tls) {
      std::set<std::string> connections;
      std::set<std::string> protocols;
      Logged(5, &connections, &protocols);
      EXPECT_EQ(connections.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace kvt
