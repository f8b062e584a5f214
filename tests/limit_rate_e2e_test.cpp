// -limit-rate and the configuration's limitRate over nginx: a capped install
// ends with every file as signed, and speaks HTTP/1.1 even to a server that
// offers HTTP/2, since only HTTP/1.1 lets a slow reader slow the sender.
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/nginx_server.h"
#include "testing/release_fixture.h"
#include "testing/test_ca.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

class LimitRateTest : public ReleaseFixture {
 protected:
  // A fresh install of release 1 through nginx over HTTPS with HTTP/2 on
  // offer, with args and, when not empty, this bootstrap.json; returns the
  // run and nginx's access log.
  std::pair<Ran, std::string> InstallThroughHTTP2(const std::string& name,
                                                  const std::vector<std::string>& args,
                                                  const std::string& config = "") {
    fs::remove_all(install_);
    fs::create_directories(install_);
    if (!config.empty()) EXPECT_TRUE(WriteAll(In("bootstrap.json"), config));
    const fs::path work = base_ / ("nginx-" + name);
    fs::create_directories(work);
    NginxServer nginx(store_.string(), work.string());
    nginx.UseTLS(ca_.cert_file, ca_.key_file);
    nginx.UseHTTP2();
    std::string error;
    EXPECT_TRUE(nginx.Start(&error)) << error;
    store_url_ = nginx.URL("/");
    std::vector<std::string> all = {"-ca-file", ca_.ca_file, "-no-self-update"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("update");
    Ran r = Bootstrap(all);
    return {std::move(r), nginx.AccessLog(files_.size())};
  }

  void ExpectInstalled(const Ran& r) {
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& [rel, content] : files_) EXPECT_TRUE(Read("game/1/" + rel) == content) << rel;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("result \\{.*\"downloadedBytes\":(\\d+)")))
        << r.err;
    EXPECT_EQ(std::stoll(m[1]), object_bytes_);
  }

  // Every request of the log went over the protocol named ("HTTP/1.1").
  static void ExpectAllOver(const std::string& log, const std::string& protocol) {
    std::istringstream lines(log);
    size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      EXPECT_TRUE(line.ends_with(" " + protocol)) << line;
    }
    EXPECT_GT(n, 0u);
  }

  Files files_;
  int64_t object_bytes_ = 0;
  TestCA ca_;
};

TEST_F(LimitRateTest, ACappedInstallEndsWholeOverHTTP1) {
  if (!fs::exists(NginxServer::kBinary) || !fs::exists(TestCA::kOpenSSL)) {
    GTEST_SKIP() << "needs nginx and openssl";
  }
  // About 240 KB: under a second at 300 KiB/s.
  files_["bin/player.exe"] = "player";
  for (int i = 0; i < 8; ++i)
    files_["data/" + std::to_string(i) + ".bin"] = Incompressible(30'000 + 101 * i, 70 + i);
  ASSERT_EQ(Publish(files_, "b1").code, 0);
  for (const auto& e : fs::recursive_directory_iterator(store_ / "objects")) {
    if (e.is_regular_file()) object_bytes_ += static_cast<int64_t>(e.file_size());
  }
  fs::create_directories(base_ / "pki");
  std::string error;
  ASSERT_TRUE(MakeTestCA((base_ / "pki").string(), &ca_, &error)) << error;

  {
    SCOPED_TRACE("-limit-rate");
    const auto [r, log] = InstallThroughHTTP2("flag", {"-limit-rate", "300K"});
    ExpectInstalled(r);
    ExpectAllOver(log, "HTTP/1.1");
  }
  // The configuration's cap, in bytes per second; the flag's 0 lifts it.
  const std::string config = R"({"limitRate": 307200})";
  {
    SCOPED_TRACE("limitRate");
    const auto [r, log] = InstallThroughHTTP2("config", {}, config);
    ExpectInstalled(r);
    ExpectAllOver(log, "HTTP/1.1");
  }
  {
    SCOPED_TRACE("-limit-rate 0");
    const auto [r, log] = InstallThroughHTTP2("lifted", {"-limit-rate", "0"}, config);
    ExpectInstalled(r);
    ExpectAllOver(log, "HTTP/2.0");
  }
}

}  // namespace
}  // namespace kvt::test
