// End to end through nginx, the server a store is normally published with:
// keep-alive connections, real range answers, concurrent workers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "store/http_source.h"
#include "testing/files.h"
#include "testing/nginx_server.h"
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

}  // namespace
}  // namespace kvt
