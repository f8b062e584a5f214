// kvtstore check, run as a cron job would run it, against stores made by the
// real kvtstore: a good store passes on a folder and through nginx; expired,
// soon-expiring, half-uploaded and damaged stores fail and name what is
// wrong. Metadata the publisher would never write is forged with the store's
// own keys. Also: both programs name themselves in a User-Agent header.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "publish/key_file.h"
#include "release/content_address.h"
#include "release/patch_index.h"
#include "release/signer.h"
#include "release/updater.h"
#include "testing/http_test_server.h"
#include "testing/nginx_server.h"
#include "testing/release_fixture.h"
#include "testing/store_refresh.h"
#include "testing/test_ca.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kPast = 1'000'000'000;  // 2001-09-09 01:46:40 UTC
constexpr const char* kPlayer = "player-windows-amd64";

class CheckTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    ReleaseFixture::SetUp();
    if (HasFatalFailure()) return;
    // a.bin is stored as it is (incompressible), b.txt as raw DEFLATE.
    const Ran r = Publish(
        {{"data/a.bin", Incompressible(3000, 1)}, {"data/b.txt", Compressible(6000, 'b')}}, "b1");
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // kvtstore check of the store (the folder, or store_url_ when set) from
  // its root/1.kvtm, then args.
  Ran Check(const std::vector<std::string>& args = {}) const {
    std::vector<std::string> all = {"check", "-store",
                                    store_url_.empty() ? store_.string() : store_url_, "-anchor",
                                    (store_ / "root/1.kvtm").string()};
    all.insert(all.end(), args.begin(), args.end());
    return RunBinary(BinaryPath("kvtstore"), all);
  }

  Trusted Refresh() const {
    const fs::path state = base_ / "refresh-state";
    fs::remove_all(state);
    auto t = RefreshStoreFolder(store_.string(), state.string(), ReadAll(store_ / "root/1.kvtm"));
    EXPECT_TRUE(t.has_value()) << t.error().text();
    fs::remove_all(state);
    return t.value_or(Trusted{});
  }

  std::string Sign(Role role, const std::string& body, const char* key) const {
    auto k = publish::ReadPrivateKey((base_ / "keys" / key).string());
    EXPECT_TRUE(k.has_value()) << k.error().text();
    auto env = SignEnvelope(role, body, std::span(&*k, 1));
    EXPECT_TRUE(env.has_value()) << env.error().text();
    return env->Bytes().value();
  }

  FileRef Pin(const std::string& file, uint32_t version) const {
    const FileRef ref{Sha256Sum(file), static_cast<uint32_t>(file.size()), version};
    WriteAll(store_ / MetaPath(ref.hash), file);
    return ref;
  }

  // The next release, forged from the current one with change applied:
  // engine targets, snapshot and timestamp one version up, each signed
  // with its role's key, the timestamp written last.
  void Forge(const std::function<void(Engine&, Snapshot&, Timestamp&)>& change) {
    Trusted t = Refresh();
    ++t.engine.version;
    ++t.snapshot.version;
    ++t.timestamp.version;
    change(t.engine, t.snapshot, t.timestamp);
    t.snapshot.targets =
        Pin(Sign(Role::kEngineTargets, t.engine.Bytes().value(), "targets.key"), t.engine.version);
    t.timestamp.snapshot =
        Pin(Sign(Role::kSnapshot, t.snapshot.Bytes().value(), "snapshot.key"), t.snapshot.version);
    WriteAll(store_ / "timestamp.kvtm",
             Sign(Role::kTimestamp, t.timestamp.Bytes().value(), "timestamp.key"));
  }

  // The store path of the object of the player's file path.
  std::string ObjectOfFile(const std::string& path) const {
    const Engine e = Refresh().engine;
    return ObjectPath(e.FindComponent(kPlayer)->Find(path)->object_hash);
  }

  // Serves the store through nginx on 127.0.0.1; false (with the test
  // skipped or failed) when it cannot.
  bool ServeThroughNginx() {
    fs::create_directories(base_ / "nginx");
    nginx_ = std::make_unique<NginxServer>(store_.string(), (base_ / "nginx").string());
    std::string error;
    if (!nginx_->Start(&error)) {
      ADD_FAILURE() << error;
      return false;
    }
    store_url_ = nginx_->URL("/");
    return true;
  }

  std::unique_ptr<NginxServer> nginx_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST_F(CheckTest, PassesAGoodStoreOnAFolderAndThroughNginx) {
  struct Case {
    const char* name;
    bool nginx;
    std::vector<std::string> args;
    std::string objects;  // the last line
  } cases[] = {
      {"folder", false, {}, "objects: 3 checked, 0 failed"},
      {"folder, the entry and one more",
       false,
       {"-sample", "1"},
       "objects: 2 of 3 checked, 0 failed"},
      {"folder, metadata only", false, {"-objects=false"}, "objects: 0 of 3 checked, 0 failed"},
      {"nginx", true, {"-threads", "2"}, "objects: 3 checked, 0 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.nginx) {
      if (!fs::exists(NginxServer::kBinary)) continue;  // no nginx on this machine
      if (!ServeThroughNginx()) return;
    }
    const Ran r = Check(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    const char* starts[] = {"root v1 expires ", "timestamp v1 expires ", "snapshot v1 expires ",
                            "engine targets v1 (b1, 1 component, 3 files) expires "};
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(lines[i].starts_with(starts[i])) << lines[i];
    EXPECT_TRUE(lines[1].ends_with("Z (in 6 days)") || lines[1].ends_with("Z (in 7 days)"))
        << lines[1];
    EXPECT_EQ(lines[4], c.objects);
  }
  // The check leaves nothing of its own behind in the store (the lock file
  // is the publisher's, made with the store).
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(store_)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{".kvtstore.lock", "meta", "objects", "root",
                                        "timestamp.kvtm"}));
}

TEST_F(CheckTest, FailsNamingTheRoleOfBadOrExpiringMetadata) {
  const fs::path clean = base_ / "clean-store";
  fs::copy(store_, clean, fs::copy_options::recursive);
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> args;
    std::string err_prefix;  // the first line of standard error starts so
  } cases[] = {
      {"expired timestamp",
       [&] { Forge([](Engine&, Snapshot&, Timestamp& t) { t.expires = kPast; }); },
       {},
       "FAIL: refresh: Expired: timestamp v2 expired at 2001-09-09 01:46:40 +0000 UTC "
       "(freeze attack or stale mirror)\n"},
      {"expired snapshot",
       [&] { Forge([](Engine&, Snapshot& s, Timestamp&) { s.expires = kPast; }); },
       {},
       "FAIL: refresh: Expired: snapshot v2 expired"},
      {"timestamp within -warn", [] {}, {"-warn", "200h"}, "FAIL: timestamp v1 expires "},
      {"timestamp uploaded before the snapshot it pins",
       [&] {
         const FileRef snapshot = Refresh().timestamp.snapshot;
         fs::remove(store_ / MetaPath(snapshot.hash));
       },
       {},
       "FAIL: refresh: the store is missing snapshot "},
      {"no timestamp at all",
       [&] { fs::remove(store_ / "timestamp.kvtm"); },
       {},
       "FAIL: refresh: the store has no timestamp.kvtm\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_);
    fs::copy(clean, store_, fs::copy_options::recursive);
    c.damage();
    const Ran r = Check(c.args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
  }
  // The -warn failure also says when and which limit.
  fs::remove_all(store_);
  fs::copy(clean, store_, fs::copy_options::recursive);
  const Ran r = Check({"-warn", "200h"});
  EXPECT_TRUE(r.err.ends_with(" days), within -warn 200h\n")) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 5u) << r.out;  // the report is still printed in full
}

TEST_F(CheckTest, FailsForADamagedOrMissingObjectNamingTheFile) {
  const fs::path clean = base_ / "clean-store";
  fs::copy(store_, clean, fs::copy_options::recursive);
  const std::string a = ObjectOfFile("data/a.bin");
  const std::string b = ObjectOfFile("data/b.txt");
  const std::string where = std::string(" in component ") + kPlayer + " (";
  struct Case {
    const char* name;
    bool nginx;
    std::function<void()> damage;
    std::string err;  // the whole of standard error
  } cases[] = {
      {"a byte of a stored object overwritten", false,
       [&] {
         std::string data = ReadAll(store_ / a);
         data[100] ^= 1;
         WriteAll(store_ / a, data);
       },
       "FAIL: data/a.bin" + where + a + "): object SHA-256 differs from the signed ObjectHash\n"},
      {"a compressed object cut short", false,
       [&] { WriteAll(store_ / b, ReadAll(store_ / b).substr(0, 10)); },
       "FAIL: data/b.txt" + where + b + "): object size 10 differs from the signed ObjectSize " +
           std::to_string(fs::file_size(clean / b)) + "\n"},
      {"an object never uploaded", false, [&] { fs::remove(store_ / a); },
       "FAIL: data/a.bin" + where + a + "): missing from the store\n"},
      {"an object never uploaded, through nginx", true, [&] { fs::remove(store_ / a); },
       "FAIL: data/a.bin" + where + a + "): GET " + a + ": 404 Not Found\n"},
      // A good object whose signed file hash is wrong: only decoding it
      // shows the install would fail.
      {"a decoded file that differs from its signed hash", false,
       [&] {
         Forge([](Engine& e, Snapshot&, Timestamp&) {
           for (auto& c : e.components) {
             for (auto& f : c.files) {
               if (f.path == "data/b.txt") f.hash[0] ^= 1;
             }
           }
         });
       },
       "FAIL: data/b.txt" + where + b + "): decoded SHA-256 differs from the signed hash\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_);
    fs::copy(clean, store_, fs::copy_options::recursive);
    store_url_.clear();
    if (c.nginx) {
      if (!fs::exists(NginxServer::kBinary)) continue;  // no nginx on this machine
      if (!ServeThroughNginx()) return;
    }
    c.damage();
    const Ran r = Check();
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.ends_with("objects: 3 checked, 1 failed\n")) << r.out;
  }
}

// The patches the index offers towards the release are read like objects:
// one cut short fails the check, naming it (-objects=false reads none), and
// the next publish that would list it again makes it anew instead.
TEST_F(CheckTest, ADamagedPatchFailsAndTheNextPublishMakesItAnew) {
  const std::string big = Incompressible(200000, 7);
  std::string changed = big;
  changed[1000] ^= 1;
  ASSERT_EQ(Publish({{"data/a.bin", big}}, "b2").code, 0);
  ASSERT_EQ(Publish({{"data/a.bin", changed}}, "b3").code, 0);
  const auto index = ParsePatchIndex(ReadAll(store_ / PatchIndexPath(3)));
  ASSERT_TRUE(index.has_value()) << index.error().text();
  ASSERT_EQ(index->patches.size(), 1u);  // from v2's a.bin: v1's shares nothing with it
  const auto& [pair, listed] = *index->patches.begin();
  ASSERT_EQ(pair.first, Sha256Sum(big));
  const std::string rel = PatchPath(pair.first, pair.second);
  const std::string whole = ReadAll(store_ / rel);
  ASSERT_EQ(whole.size(), listed.size);

  const Ran good = Check();
  EXPECT_EQ(good.code, 0) << good.err;
  EXPECT_TRUE(good.out.ends_with("patches: 1 checked, 0 failed\n")) << good.out;

  const size_t cut = whole.size() / 2;
  WriteAll(store_ / rel, whole.substr(0, cut));
  const Ran bad = Check();
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "FAIL: patch " + rel + ": patch size " + std::to_string(cut) +
                         " differs from the index's " +
                         std::to_string(whole.size()) + "\n");
  EXPECT_TRUE(bad.out.ends_with("objects: 2 checked, 0 failed\npatches: 1 checked, 1 failed\n"))
      << bad.out;
  const Ran metadata = Check({"-objects=false"});
  EXPECT_EQ(metadata.code, 0) << metadata.err;
  EXPECT_TRUE(metadata.out.ends_with("patches: 0 of 1 checked, 0 failed\n")) << metadata.out;

  // v4 keeps v3's a.bin: patched from v2, it is the same pair again.
  const Ran next = Publish({{"data/a.bin", changed}, {"data/c.txt", "new"}}, "b4");
  ASSERT_EQ(next.code, 0) << next.err;
  EXPECT_NE(next.out.find("replaced " + rel + ": not what the patch indexes record"), std::string::npos)
      << next.out;
  EXPECT_EQ(ReadAll(store_ / rel), whole);
  const Ran after = Check();
  EXPECT_EQ(after.code, 0) << after.err;
  EXPECT_TRUE(after.out.ends_with("patches: 1 checked, 0 failed\n")) << after.out;
}

// -warn in days, quoted back as written, and each role it reaches: the
// timestamp lives a week, snapshot and engine targets 90 days, the root a
// year. Expiries in days are taken by the commands that sign as well.
TEST_F(CheckTest, WarnTakesDaysAndFailsForEachFileWithinIt) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> failing;  // the roles named, in order
    std::string limit;                 // how each line quotes -warn
  } cases[] = {
      {{}, {}, ""},
      {{"-warn", "2d"}, {}, ""},
      {{"-warn", "8d"}, {"timestamp v1"}, "8d"},
      {{"-warn=1d12h"}, {}, ""},
      {{"-warn", "100d"}, {"timestamp v1", "snapshot v1", "engine targets v1"}, "100d"},
      {{"-warn", "400d"}, {"root v1", "timestamp v1", "snapshot v1", "engine targets v1"}, "400d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no -warn" : c.args.back());
    const Ran r = Check(c.args);
    EXPECT_EQ(r.code, c.failing.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 5u) << r.out;  // the report in full either way
    const auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), c.failing.size()) << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with("FAIL: " + c.failing[i] + " expires ")) << lines[i];
      EXPECT_TRUE(lines[i].ends_with(" days), within -warn " + c.limit)) << lines[i];
    }
  }

  // A timestamp renewed for a day fails the default -warn, named as
  // before; renewed for 30 days it passes -warn 8d.
  const std::string keys = (base_ / "keys").string();
  const auto renew = [&](const std::string& expires) {
    return RunBinary(BinaryPath("kvtstore"),
                     {"timestamp", "-store", store_.string(), "-keys", keys, "-expires", expires});
  };
  Ran r = renew("1d");
  ASSERT_EQ(r.code, 0) << r.err;
  r = Check();
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("FAIL: timestamp v2 expires ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" hours), within -warn 72h\n")) << r.err;
  r = renew("30d");
  ASSERT_EQ(r.code, 0) << r.err;
  r = Check({"-warn", "8d"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Lines(r.out)[1].ends_with("Z (in 29 days)") ||
              Lines(r.out)[1].ends_with("Z (in 30 days)"))
      << r.out;
  // A release published with expiries in days.
  ASSERT_EQ(RunBinary(BinaryPath("kvtstore"),
                      {"timestamp", "-store", store_.string(), "-keys", keys, "-expires", "2w"})
                .code,
            1);
  const fs::path dir = base_ / "release-days";
  WriteAll(dir / "bin/player.exe", player_);
  r = RunBinary(BinaryPath("kvtstore"),
                {"publish", "-store", store_.string(), "-keys", keys, "-build-id", "b2", "-expires",
                 "60d", "-timestamp-expires", "7d", "player-windows-amd64=" + dir.string(),
                 "-entry", "bin/player.exe"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Check({"-warn", "59d"});
  EXPECT_EQ(r.code, 1);
  const auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;  // the snapshot and engine targets pass: they last 60d
  EXPECT_TRUE(lines[0].starts_with("FAIL: timestamp v4 expires ")) << r.err;
  r = Check({"-warn", "61d"});
  EXPECT_EQ(Lines(r.err).size(), 3u) << r.err;
  // The bootstrapper's own durations keep to hours.
  EXPECT_EQ(Bootstrap({"-wait", "1d", "update"}).code, 2);
}

// One run names every channel: the first whose timestamp is about to run
// out fails it, named in each line, while each channel's report is printed.
TEST_F(CheckTest, SeveralChannelsAreCheckedInTurn) {
  const std::string keys = (base_ / "keys").string();
  const fs::path dir = base_ / "release-beta";
  WriteAll(dir / "bin/player.exe", player_);
  Ran r = RunBinary(
      BinaryPath("kvtstore"),
      {"publish", "-store", store_.string(), "-keys", keys, "-channel", "beta", "-build-id",
       "beta-1", "player-windows-amd64=" + dir.string(), "-entry", "bin/player.exe"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(fs::exists(store_ / "channels/beta/timestamp.kvtm"));
  for (const char* channel : {"", "beta"}) {
    std::vector<std::string> args = {"timestamp", "-store", store_.string(), "-keys", keys,
                                     "-expires",  "30d"};
    if (*channel != '\0') args.insert(args.end(), {"-channel", channel});
    r = RunBinary(BinaryPath("kvtstore"), args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const std::vector<std::string> both = {"-channel", "stable", "-channel", "beta", "-warn", "8d"};
  r = Check(both);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 13u) << r.out;
  EXPECT_EQ(lines[0], "channel stable:");
  EXPECT_TRUE(lines[4].starts_with("engine targets v1 (b1, ")) << lines[4];
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "channel beta:");
  EXPECT_TRUE(lines[11].starts_with("engine targets v1 (beta-1, ")) << lines[11];

  // Only the top level's cron job ran since.
  r = RunBinary(BinaryPath("kvtstore"), {"timestamp", "-store", store_.string(), "-keys", keys,
                                         "-channel", "beta", "-expires", "7d"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Check(both);
  EXPECT_EQ(r.code, 1);
  lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("FAIL: channel beta: timestamp v3 expires ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" days), within -warn 8d")) << lines[0];
  EXPECT_EQ(Lines(r.out).size(), 13u) << r.out;
  // One channel alone prints as before, without a heading.
  r = Check({"-channel", "stable", "-warn", "8d"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 5u) << r.out;
}

// A store behind a certificate of a private authority: refused without
// the authority, passed with -ca-file, and with the variables the curl tool
// reads when no -ca-file is given (the flag first, then CURL_CA_BUNDLE, then
// SSL_CERT_FILE and SSL_CERT_DIR). A wrong file is named with where it came
// from before any request.
TEST_F(CheckTest, AStoreBehindAPrivateAuthorityNeedsItsCertificate) {
  if (!fs::exists(NginxServer::kBinary) || !fs::exists(TestCA::kOpenSSL)) {
    GTEST_SKIP() << "needs nginx and openssl";
  }
  fs::create_directories(base_ / "pki");
  fs::create_directories(base_ / "tls");
  TestCA ca;
  std::string error;
  ASSERT_TRUE(MakeTestCA((base_ / "pki").string(), &ca, &error)) << error;
  // A folder of certificates under their hash names, as SSL_CERT_DIR wants.
  const Ran hash = RunBinary(TestCA::kOpenSSL, {"x509", "-hash", "-noout", "-in", ca.ca_file});
  ASSERT_EQ(hash.code, 0) << hash.err;
  const fs::path certs = base_ / "certs";
  WriteAll(certs / (hash.out.substr(0, hash.out.find('\n')) + ".0"), ReadAll(ca.ca_file));
  NginxServer nginx(store_.string(), (base_ / "tls").string());
  nginx.UseTLS(ca.cert_file, ca.key_file);
  ASSERT_TRUE(nginx.Start(&error)) << error;
  store_url_ = nginx.URL("/");

  const std::string missing = (base_ / "pki/missing.pem").string();
  const std::string not_pem = (base_ / "pki/not.pem").string();
  WriteAll(not_pem, "not a certificate\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string err;  // standard error starts so
  } cases[] = {
      {"no authority",
       {},
       {},
       1,
       "FAIL: refresh: GET " + nginx.URL("/root/2.kvtm") +
           ": the server's certificate is not trusted ("},
      {"-ca-file", {"-ca-file", ca.ca_file}, {}, 0, ""},
      {"SSL_CERT_FILE", {}, {{"SSL_CERT_FILE", ca.ca_file}}, 0, ""},
      {"CURL_CA_BUNDLE", {}, {{"CURL_CA_BUNDLE", ca.ca_file}}, 0, ""},
      {"SSL_CERT_DIR", {}, {{"SSL_CERT_DIR", certs.string()}}, 0, ""},
      {"-ca-file over the variables",
       {"-ca-file", ca.ca_file},
       {{"CURL_CA_BUNDLE", missing}, {"SSL_CERT_FILE", missing}},
       0,
       ""},
      {"CURL_CA_BUNDLE over SSL_CERT_FILE",
       {},
       {{"CURL_CA_BUNDLE", ca.ca_file}, {"SSL_CERT_FILE", missing}},
       0,
       ""},
      {"a missing -ca-file", {"-ca-file", missing}, {}, 1, "kvtstore: -ca-file " + missing + ": "},
      {"SSL_CERT_FILE without a certificate",
       {},
       {{"SSL_CERT_FILE", not_pem}},
       1,
       "kvtstore: SSL_CERT_FILE " + not_pem + ": no PEM certificate in the file\n"},
      {"SSL_CERT_DIR naming a file",
       {},
       {{"SSL_CERT_DIR", ca.ca_file}},
       1,
       "kvtstore: SSL_CERT_DIR " + ca.ca_file + ": not a folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever the machine's environment says, only the case's variables.
    std::map<std::string, std::string> env = {
        {"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}};
    for (const auto& [name, value] : c.env) env[name] = value;
    std::vector<std::string> all = {"check", "-store", store_url_, "-anchor",
                                    (store_ / "root/1.kvtm").string()};
    all.insert(all.end(), c.args.begin(), c.args.end());
    const Ran r = RunBinary(BinaryPath("kvtstore"), all, "", env);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    if (c.code == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.ends_with("objects: 3 checked, 0 failed\n")) << r.out;
    }
  }
  // The refusal says what to do about it.
  const Ran refused =
      RunBinary(BinaryPath("kvtstore"),
                {"check", "-store", store_url_, "-anchor", (store_ / "root/1.kvtm").string()}, "",
                {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}});
  EXPECT_NE(refused.err.find("; if the store uses a private certificate authority, give its "
                             "certificate with -ca-file\n"),
            std::string::npos)
      << refused.err;
}

TEST_F(CheckTest, RefusesBadFlagsWithTheUsageCode) {
  const std::vector<std::vector<std::string>> cases = {
      {"check", "-anchor", "x"},
      {"check", "-store", "x"},
      {"check", "-store", "x", "-anchor", "y", "extra"},
      {"check", "-store", "x", "-anchor", "y", "-sample", "-1"},
      {"check", "-store", "x", "-anchor", "y", "-sample", "2", "-objects=false"},
      {"check", "-store", "x", "-anchor", "y", "-warn", "soon"},
      {"check", "-store", "x", "-anchor", "y", "-warn", "2w"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(RunBinary(BinaryPath("kvtstore"), args).code, 2);
  }
}

TEST_F(CheckTest, BothProgramsNameThemselvesAndTheirVersionInUserAgent) {
  const Ran version = RunBinary(BinaryPath("bootstrap"), {"version"});
  ASSERT_EQ(version.code, 0);
  ASSERT_TRUE(version.out.starts_with("bootstrap ")) << version.out;
  const std::string label = version.out.substr(10, version.out.size() - 11);
  struct Case {
    const char* agent;
    std::function<Ran()> run;
  } cases[] = {
      {"kvtstore/", [&] { return Check(); }},
      {"kelvanto-bootstrap/", [&] { return Bootstrap({"update"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    HTTPTestServer server(ServeFolder(store_));
    ASSERT_NE(server.Port(), 0);
    store_url_ = server.URL("/");
    const Ran r = c.run();
    EXPECT_EQ(r.code, 0) << r.err;
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    for (const Request& req : requests) {
      EXPECT_EQ(req.Header("user-agent"), c.agent + label) << req.target;
    }
  }
}

}  // namespace
}  // namespace kvt::test
