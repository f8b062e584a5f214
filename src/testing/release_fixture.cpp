/*
 * Sets up the world of an end-to-end test and drives the real programs in it. SetUp makes keys and
 * a store, Publish writes a release folder and hands it to kvtstore, and Bootstrap or
 * StartBootstrap runs the bootstrapper on the command line built by BootstrapArgs.
 * ServeThroughNginx changes store_url_, which moves later runs from the store folder to HTTP.
 */
#include "testing/release_fixture.h"

#include <random>

#include "crypto/sha256.h"
#include "release/content_address.h"

namespace kvt::test {
namespace fs = std::filesystem;

// Each line carries the offset it starts at, so lines differ slightly: with seed 'a' the first is
// 21 bytes long and the second ends in 21. The loop may overshoot, and the resize cuts the text to
// exactly n bytes.
std::string Compressible(size_t n, char seed) {
  std::string s;
  while (s.size() < n) s += std::string("engine data line ") + seed + " " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

std::string Incompressible(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

void ReleaseFixture::SetUp() {
  // An empty base_ means TempDir failed; going on would put the store and install folders in the
  // current directory.
  ASSERT_FALSE(base_.empty());
  store_ = base_ / "store";
  install_ = base_ / "install";
  fs::create_directories(install_);
  player_ = ReadAll(BinaryPath("player"));
  ASSERT_FALSE(player_.empty());
  const std::string kvtstore = BinaryPath("kvtstore");
  Ran r = RunBinary(kvtstore, {"demo-keys", (base_ / "keys").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunBinary(kvtstore, {"init", "-store", store_.string(), "-keys", (base_ / "keys").string()});
  ASSERT_EQ(r.code, 0) << r.err;
}

Ran ReleaseFixture::Publish(const Files& files, const std::string& build_id) {
  // The counter gives every call a new folder, release-1, then release-2, so files of an earlier
  // release can't slip into a later one.
  const fs::path dir = base_ / ("release-" + std::to_string(++releases_));
  Files all = files;
  if (!all.contains("bin/player.exe")) all["bin/player.exe"] = player_;
  for (const auto& [rel, content] : all) {
    WriteAll(dir / rel, content);
    // A copy of the player is a program wherever it lies, as a game that a
    // launcher stub starts is.
    if (content == player_)
      fs::permissions(dir / rel, fs::perms::owner_exec, fs::perm_options::add);
  }
  // The result is returned unchecked, so a test can also expect a publish to fail.
  return RunBinary(BinaryPath("kvtstore"),
                   {"publish", "-store", store_.string(), "-keys", (base_ / "keys").string(), "-build-id",
                    build_id, "player-windows-amd64=" + dir.string(), "-entry", "bin/player.exe"});
}

std::vector<std::string> ReleaseFixture::BootstrapArgs(const std::vector<std::string>& args) const {
  // The anchor is read from the store folder even when store_url_ is set, so only the store itself
  // is reached over HTTP.
  std::vector<std::string> all = {"-dir", install_.string(), "-store",
                                  store_url_.empty() ? store_.string() : store_url_, "-anchor",
                                  (store_ / "root/1.kvtm").string()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

Result<platform::Process> ReleaseFixture::StartBootstrap(const std::vector<std::string>& args,
                                                         const std::string& program) const {
  platform::SpawnRequest req;
  req.program = program.empty() ? BinaryPath("bootstrap") : program;
  req.args = BootstrapArgs(args);
  req.dir = base_.string();
  req.env = platform::CurrentEnvironment();
  return platform::Spawn(req);
}

Ran ReleaseFixture::Bootstrap(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env) {
  return RunBinary(BinaryPath("bootstrap"), BootstrapArgs(args), "", env);
}

void ReleaseFixture::ServeThroughNginx(int bytes_per_second) {
  // The skip and the assertion below return from this function only, which is why the caller has
  // to check.
  if (!fs::exists(NginxServer::kBinary)) GTEST_SKIP() << "no nginx";
  fs::create_directories(base_ / "nginx");
  nginx_ = std::make_unique<NginxServer>(store_.string(), (base_ / "nginx").string());
  if (bytes_per_second > 0) nginx_->SetRateLimit(bytes_per_second);
  std::string error;
  ASSERT_TRUE(nginx_->Start(&error)) << error;
  // Set last, so a failed start leaves the bootstrapper on the store folder.
  store_url_ = nginx_->URL("/");
}

// Keys are paths relative to the install folder. Folders are listed as "dir", so an empty one that
// appears or vanishes changes the result too. A top entry that doesn't exist adds nothing, which
// lets this run before the first install.
std::map<std::string, std::string> ReleaseFixture::Listing() const {
  std::map<std::string, std::string> out;
  for (const char* top : {"game", "launcher/state/current.json"}) {
    const fs::path p = install_ / top;
    if (fs::is_regular_file(p)) {
      out[top] = Hex(Sha256Sum(ReadAll(p)));
      continue;
    }
    if (!fs::is_directory(p)) continue;
    for (const auto& e : fs::recursive_directory_iterator(p)) {
      const std::string rel = fs::relative(e.path(), install_).string();
      out[rel] = e.is_regular_file() ? Hex(Sha256Sum(ReadAll(e.path()))) : "dir";
    }
  }
  return out;
}

std::string ReleaseFixture::Read(const std::string& rel) const { return ReadAll(install_ / rel); }

fs::path ReleaseFixture::ObjectOf(const std::string& content) const {
  // Objects are stored as they are unless compression made them smaller;
  // this helper is for content published stored (incompressible data).
  return store_ / ObjectPath(Sha256Sum(content));
}

}  // namespace kvt::test
