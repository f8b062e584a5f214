// Updates through binary patches, against stores published with kvtstore:
// a patched update ends with the same files as a fresh install, every way a
// patch can be wrong ends with the whole file instead, and a patch download
// resumes like an object's.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/format.h"
#include "base/hex.h"
#include "crypto/sha256.h"
#include "patch/patch.h"
#include "patch/patch_format.h"
#include "platform/file.h"
#include "release/patch_index.h"
#include "testing/files.h"
#include "testing/http_test_server.h"
#include "testing/release_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A member of the "result {...}" line.
int64_t ResultMember(const std::string& err, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("result \\{.*\"" + name + "\":(\\d+)"))) return -1;
  return std::stoll(m[1]);
}

Bytes32 Sha(const std::string& data) {
  Sha256 sha;
  sha.Update(data);
  return sha.Final();
}

// A patch from base to target made with the library, as a publisher would.
std::string MakePatchBytes(const fs::path& dir, const std::string& base, const std::string& target) {
  WriteAll(dir / "base", base);
  WriteAll(dir / "target", target);
  auto b = platform::File::OpenRead((dir / "base").string());
  auto t = platform::File::OpenRead((dir / "target").string());
  EXPECT_TRUE(b && t);
  StringSink out;
  EXPECT_TRUE(MakePatch(*b, *t, out).has_value());
  return out.data();
}

class PatchTest : public ReleaseFixture {
 protected:
  // An archive of incompressible blocks: the next version rewrites two of
  // them and inserts one, as a content update of a game archive does. A text
  // file is edited in one place; a small file changes too, too small for a
  // patch to pay.
  void SetUp() override {
    ReleaseFixture::SetUp();
    const std::string block_a = Incompressible(64 << 10, 11), block_b = Incompressible(64 << 10, 12);
    for (int i = 0; i < 24; ++i) archive1_ += Incompressible(64 << 10, 100 + i);
    archive2_ = archive1_;
    archive2_.replace(3 << 16, 64 << 10, block_a);
    archive2_.replace(17 << 16, 64 << 10, block_b);
    archive2_.insert(9 << 16, Incompressible(64 << 10, 13));
    text1_ = Compressible(300000, 't');
    text2_ = text1_;
    text2_.replace(150000, 7, "changed");
    v1_ = {{"data/archive.pak", archive1_}, {"data/readme.txt", text1_}, {"data/small.cfg", "a=1"}};
    v2_ = {{"data/archive.pak", archive2_}, {"data/readme.txt", text2_}, {"data/small.cfg", "a=2"}};
  }

  // Publishes v1, installs it, publishes v2 (with patches from v1).
  void InstallFirstThenPublishSecond() {
    ASSERT_EQ(Publish(v1_, "b1").code, 0);
    const Ran first = Bootstrap({"update"});
    ASSERT_EQ(first.code, 0) << first.err;
    const Ran second = Publish(v2_, "b2");
    ASSERT_EQ(second.code, 0) << second.err;
    ASSERT_NE(second.out.find("binary patches from v1: 2 written"), std::string::npos) << second.out;
  }

  void ExpectSecondInstalled() {
    for (const auto& [rel, content] : v2_) EXPECT_EQ(Read("game/2/" + rel), content) << rel;
  }

  fs::path ArchivePatch() const { return store_ / PatchPath(Sha(archive1_), Sha(archive2_)); }
  fs::path IndexFile() const { return store_ / PatchIndexPath(2); }

  // Lists patch as the archive's patch in the index, with its own size and
  // hash, so that only the patch's content can be wrong.
  void ReplaceArchivePatch(const std::string& patch) {
    WriteAll(ArchivePatch(), patch);
    PatchIndex index = *ParsePatchIndex(ReadAll(IndexFile()));
    index.patches[{Sha(archive1_), Sha(archive2_)}] = {patch.size(), Sha(patch)};
    WriteAll(IndexFile(), index.Text());
  }

  std::string archive1_, archive2_, text1_, text2_;
  Files v1_, v2_;
};

TEST_F(PatchTest, UpdateThroughPatchesEndsAsAFreshInstall) {
  InstallFirstThenPublishSecond();
  if (HasFatalFailure()) return;
  const Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ResultMember(r.err, "patched"), 2) << r.err;
  // The archive's and the text's patches, and the small file whole: a
  // fraction of what the three objects weigh.
  const auto bytes = ResultMember(r.err, "downloadedBytes");
  EXPECT_GT(bytes, 0);
  EXPECT_LT(bytes, static_cast<int64_t>(archive2_.size() / 5)) << r.err;
  EXPECT_NE(r.err.find("2 of them as patches"), std::string::npos) << r.err;
  ExpectSecondInstalled();

  // A fresh install of the same release has the same files, byte for byte.
  const std::map<std::string, std::string> patched = Listing();
  install_ = base_ / "fresh";
  const Ran fresh = Bootstrap({"update"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(ResultMember(fresh.err, "patched"), 0);
  std::map<std::string, std::string> fresh_files = Listing(), patched_files;
  for (const auto& [k, v] : patched) {
    if (k.starts_with("game/2")) patched_files[k] = v;
  }
  std::erase_if(fresh_files, [](const auto& kv) { return !kv.first.starts_with("game/2"); });
  EXPECT_FALSE(patched_files.empty());
  EXPECT_EQ(patched_files, fresh_files);
}

TEST_F(PatchTest, EveryBadPatchFallsBackToTheWholeFile) {
  InstallFirstThenPublishSecond();
  if (HasFatalFailure()) return;
  const fs::path installed_v1 = base_ / "installed-v1";
  fs::copy(install_, installed_v1, fs::copy_options::recursive);
  const std::string good_patch = ReadAll(ArchivePatch());
  const std::string good_index = ReadAll(IndexFile());
  const fs::path scratch = base_ / "scratch";
  fs::create_directories(scratch);

  // Another base of the same size that already holds one of the new
  // blocks: its patch takes that block from the base, and so makes a wrong
  // file from the real one.
  std::string other_base = archive1_;
  other_base.replace(3 << 16, 64 << 10, archive2_.substr(3 << 16, 64 << 10));
  // The good patch under a header that asks for other files; the patch's
  // own size and hash are listed, so only its header is wrong.
  const auto with_header = [&](uint64_t base_size, uint64_t target_size) {
    ReplaceArchivePatch(patch::EncodeHeader({base_size, target_size}) + good_patch.substr(patch::kHeaderSize));
  };
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string reason = "";  // the start of why the patch was not used, when the case pins it
  } cases[] = {
      {"tampered, so that it no longer hashes as the index says",
       [&] {
         std::string p = good_patch;
         p[p.size() / 2] ^= 0x20;
         WriteAll(ArchivePatch(), p);
       }},
      {"tampered, with the index agreeing",
       [&] {
         std::string p = good_patch;
         p[p.size() / 2] ^= 0x20;
         ReplaceArchivePatch(p);
       }},
      {"made for another base of the same size",
       [&] { ReplaceArchivePatch(MakePatchBytes(scratch, other_base, archive2_)); }},
      {"made for a base of another size",
       [&] { ReplaceArchivePatch(MakePatchBytes(scratch, archive1_ + "x", archive2_)); }},
      {"inflating past the signed size",
       [&] { ReplaceArchivePatch(MakePatchBytes(scratch, archive1_, archive2_ + Incompressible(1 << 20, 9))); }},
      {"missing from the store", [&] { fs::remove(ArchivePatch()); }},
      // A header is checked against the signed size and the base before
      // anything is made: buffers for files larger than the real ones are
      // never taken.
      {"its header promising a larger file than the signed one",
       [&] { with_header(archive1_.size(), uint64_t{64} << 20); },
       Sprintf("patch: makes a file of %d bytes, the signed file has %d", uint64_t{64} << 20, archive2_.size())},
      {"its header naming a larger base than the installed copy",
       [&] { with_header(uint64_t{64} << 20, archive2_.size()); }, "patch: made for a base of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::copy(installed_v1, install_, fs::copy_options::recursive);
    WriteAll(ArchivePatch(), good_patch);
    WriteAll(IndexFile(), good_index);
    c.spoil();

    const Ran r = Bootstrap({"update"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The text still comes as its patch; the archive whole.
    EXPECT_EQ(ResultMember(r.err, "patched"), 1) << r.err;
    EXPECT_NE(r.err.find("data/archive.pak: patch not used (" + c.reason), std::string::npos) << r.err;
    EXPECT_GE(ResultMember(r.err, "downloadedBytes"), static_cast<int64_t>(archive2_.size())) << r.err;
    ExpectSecondInstalled();
    EXPECT_FALSE(fs::exists(In("cache/downloads")));
  }
}

TEST_F(PatchTest, AnIndexThatListsAPatchLargerThanTheObjectIsNotFollowed) {
  InstallFirstThenPublishSecond();
  if (HasFatalFailure()) return;
  // As large as the archive's object: such a patch could only cost more.
  const std::string big = Incompressible(archive2_.size(), 5);
  ReplaceArchivePatch(big);

  const Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ResultMember(r.err, "patched"), 1) << r.err;
  // The archive's object and the small file: nothing of the listed patch.
  const int64_t text_patch = static_cast<int64_t>(fs::file_size(store_ / PatchPath(Sha(text1_), Sha(text2_))));
  EXPECT_EQ(ResultMember(r.err, "downloadedBytes"),
            static_cast<int64_t>(archive2_.size()) + text_patch + 3)
      << r.err;
  EXPECT_EQ(r.err.find("patch not used"), std::string::npos) << r.err;
  ExpectSecondInstalled();
}

// A store that sends its patch index a byte now and then would hold the
// plan for as long as it liked. The index only saves bytes, so it gets a
// short deadline, and past it the update goes on with whole files.
TEST_F(PatchTest, AnIndexSentAByteAtATimeIsGivenUpForWholeFiles) {
  InstallFirstThenPublishSecond();
  if (HasFatalFailure()) return;
  const std::string index = PatchIndexPath(2);
  // Five bytes a second: the index is several times longer than its
  // deadline lets through.
  ASSERT_GT(ReadAll(IndexFile()).size(), 5u * 30);
  const HTTPTestServer::Handler folder = ServeFolder(store_);
  HTTPTestServer server([&](const Request& req) {
    Reply r = folder(req);
    if (req.target == "/" + index) r.trickle = 200ms;
    return r;
  });
  ASSERT_NE(server.Port(), 0);
  store_url_ = server.URL("/");

  const Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ResultMember(r.err, "patched"), 0) << r.err;
  EXPECT_NE(r.err.find(index + ": GET " + index + ": not complete within its deadline of "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; downloading whole files"), std::string::npos) << r.err;
  ExpectSecondInstalled();
}

TEST_F(PatchTest, AKilledUpdateResumesItsPartialPatch) {
  // A patch large enough to interrupt: half the archive is new content.
  for (int i = 0; i < 12; ++i) archive2_.replace(static_cast<size_t>(2 * i) << 16, 64 << 10, Incompressible(64 << 10, 500 + i));
  v2_["data/archive.pak"] = archive2_;
  InstallFirstThenPublishSecond();
  if (HasFatalFailure()) return;
  const std::string patch = ReadAll(ArchivePatch());
  ASSERT_GT(patch.size(), 600000u);
  ServeThroughNginx(256 * 1024);
  if (IsSkipped() || HasFatalFailure()) return;

  auto proc = StartBootstrap({"update"});
  ASSERT_TRUE(proc.has_value());
  const fs::path part = In("cache/downloads/" + Hex(Sha(patch)) + ".patch.part");
  for (int i = 0; i < 600 && !(fs::exists(part) && fs::file_size(part) > 100000); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(fs::file_size(part), 100000u);
  ::kill(proc->Pid(), SIGKILL);
  (void)proc->Wait();
  ASSERT_LT(fs::file_size(part), patch.size());

  const Ran r = Bootstrap({"update"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The smaller files were most likely in place before the kill; the
  // archive goes on from its partial patch.
  EXPECT_GE(ResultMember(r.err, "patched"), 1) << r.err;
  EXPECT_LT(ResultMember(r.err, "downloadedBytes"), static_cast<int64_t>(patch.size())) << r.err;
  ExpectSecondInstalled();
  EXPECT_NE(nginx_->AccessLog().find(" 206 GET /" + PatchPath(Sha(archive1_), Sha(archive2_))), std::string::npos)
      << nginx_->AccessLog();
}

}  // namespace
}  // namespace kvt::test
