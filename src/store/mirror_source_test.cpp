/*
 * Checks how MirrorSource moves a request along its line of copies: which copy is asked, which is
 * passed over, what the caller gets back and which notices go out. Tests script FakeCopy objects
 * with files or failures, run requests through MirrorSource, then compare the copies' records and
 * the collected notices with what was expected. Downloads write to real files in a temporary
 * folder, because resuming depends on the bytes an earlier copy left there. The last test uses
 * real folder stores instead of fakes, to cover a file that is shorter than its expected size.
 */
#include "store/mirror_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "store/dir_source.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;

// A copy of the store that answers as it is told and records what it was
// asked.
class FakeCopy final : public Source {
 public:
  std::map<std::string, std::string> files;  // what it has; the rest is not found
  std::optional<Error> fail;                 // every request fails with this
  // Download: writes at most this many bytes of the file, then fails as a
  // connection lost in the middle would.
  std::optional<int64_t> cut_at;
  // Download: writes these bytes instead of the file's (a copy that serves
  // damaged objects).
  std::optional<std::string> damaged;

  std::vector<std::string> asked;     // "fetch <rel>" and "download <rel>", in order
  std::vector<int64_t> resumed_from;  // what each download found at its destination
  std::mutex mu;                      // guards the two above

  // A missing file is a successful answer with found unset, while Download reports it as a
  // kNotFound error; MirrorSource has to treat both as "ask the next copy". The scripted failure
  // is tested first, so it hides whatever files holds. The size limit is ignored.
  Result<Fetched> Fetch(const Context&, std::string_view rel, int64_t) override {
    Ask("fetch " + std::string(rel));
    if (fail) return Fail(*fail);
    const auto it = files.find(std::string(rel));
    if (it == files.end()) return Fetched{};
    return Fetched{.found = true, .data = it->second};
  }

  // Both fail and a missing file return before the destination is touched, so such a copy adds
  // nothing to resumed_from and leaves earlier bytes as they were.
  Status Download(const Context&, std::string_view rel, int64_t size, std::string_view dest,
                  const Progress&, DownloadTap* = nullptr) override {
    Ask("download " + std::string(rel));
    if (fail) return Fail(*fail);
    const auto it = files.find(std::string(rel));
    if (it == files.end())
      return Fail(Error(ErrorKind::kNotFound, "GET " + std::string(rel) + ": 404 Not Found"));
    TRY_ASSIGN(platform::File f, platform::File::OpenWrite(dest));
    // The length already on disk is the offset to resume at, and the write below lands after those
    // bytes.
    TRY_ASSIGN(int64_t have, f.SeekEnd());
    {
      // Taken only now, after Ask has released it: the mutex is not recursive, and downloads may
      // run on several threads.
      std::lock_guard lock(mu);
      resumed_from.push_back(have);
    }
    // The content must be at least as long as what the destination already holds, or substr throws
    // when there is still something to write.
    const std::string content = damaged ? *damaged : it->second;
    // With size 1000, cut_at 400 and an empty destination, 400 bytes are written and the call
    // fails as retryable. A copy without cut_at that then finds those 400 bytes writes the
    // remaining 600 and succeeds. A destination already at full length gets no write.
    const int64_t end = cut_at ? std::min<int64_t>(*cut_at, size) : size;
    if (have < end) TRY(f.Write(std::string_view(content).substr(have, end - have)));
    if (end < size) return Fail(Error::Retryable(Error("connection lost")));
    return {};
  }

 private:
  void Ask(std::string what) {
    std::lock_guard lock(mu);
    asked.push_back(std::move(what));
  }
};

// Shares ownership of each FakeCopy with the MirrorSource under test, so a test can change a
// copy's script between requests and read its records afterwards.
class MirrorSourceTest : public ::testing::Test {
 protected:
  // Copies a, b and c, in that order.
  MirrorSource& Make(size_t n = 3) {
    std::vector<Mirror> copies;
    for (size_t i = 0; i < n; ++i) {
      // Appends without clearing, so a test that calls Make again must empty copies_ first;
      // otherwise copy(0) would still be a copy of the previous source.
      copies_.push_back(std::make_shared<FakeCopy>());
      copies.push_back(Mirror{std::string(1, static_cast<char>('a' + i)), copies_.back()});
    }
    src_ = std::make_unique<MirrorSource>(std::move(copies), [this](std::string_view line) {
      // Notices can arrive from any reading thread, hence the lock; the tests read notices_
      // without it once their requests have ended.
      std::lock_guard lock(mu_);
      notices_.emplace_back(line);
    });
    return *src_;
  }
  FakeCopy& copy(size_t i) { return *copies_[i]; }
  // Folds the three outcomes (error, not found, data) into one string, so that a single comparison
  // tells them apart.
  std::string Read(std::string_view rel, const Context& ctx = Context()) {
    const auto got = src_->Fetch(ctx, rel, 1024);
    if (!got) return "error: " + got.error().text();
    return got->found ? got->data : "(not found)";
  }
  // The same path on each call: a second download in one test resumes the first one's file unless
  // the test removes it.
  std::string Dest() const { return dir_.Path("object.part"); }

  test::TempDir dir_{"mirrorsource"};
  std::vector<std::shared_ptr<FakeCopy>> copies_;
  std::unique_ptr<MirrorSource> src_;
  std::mutex mu_;
  std::vector<std::string> notices_;
};

TEST_F(MirrorSourceTest, AFailedCopyIsPassedOverForTheRestOfTheRun) {
  MirrorSource& src = Make();
  copy(0).fail = Error::Retryable(Error("GET timestamp.kvtm: 503 Service Unavailable"));
  copy(1).files = {{"timestamp.kvtm", "from b"}, {"root/2.kvtm", "root from b"}};
  copy(2).files = copy(1).files;

  EXPECT_EQ(Read("timestamp.kvtm"), "from b");
  // Exactly one notice, and it names the copy left as "store" and the next as "mirror", since only
  // the first copy given is the store.
  EXPECT_EQ(notices_, std::vector<std::string>{
                          "store a: GET timestamp.kvtm: 503 Service Unavailable; trying mirror b"});
  EXPECT_TRUE(src.PassedOver(0));
  EXPECT_EQ(src.First(), 1u);
  // Not asked again, even for another file.
  EXPECT_EQ(Read("root/2.kvtm"), "root from b");
  EXPECT_EQ(copy(0).asked, std::vector<std::string>{"fetch timestamp.kvtm"});
  EXPECT_TRUE(copy(2).asked.empty());
}

TEST_F(MirrorSourceTest, CancellationAndAFullDiskBlameNoCopy) {
  struct Case {
    const char* name;
    Error failure;
    bool cancel_ctx;
  } cases[] = {
      {"cancelled", Error::Cancelled(), false},
      {"full disk", Error(ErrorKind::kDiskFull, "write: no space left on device"), false},
      // A request cut off by a cancelled context fails as a lost connection.
      {"lost connection of a cancelled run", Error::Retryable(Error("connection lost")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copies_.clear();
    notices_.clear();
    MirrorSource& src = Make();
    copy(0).fail = c.failure;
    copy(1).files = {{"timestamp.kvtm", "from b"}, {"objects/ab/ab", "object"}};
    Context ctx;
    // FakeCopy ignores the context, so its error stays an ordinary retryable one. Only the
    // cancelled context tells MirrorSource not to blame the copy.
    if (c.cancel_ctx) ctx.Cancel();
    // The text carries no "store a: " prefix: these failures belong to the run and not to a copy.
    EXPECT_EQ(Read("timestamp.kvtm", ctx), "error: " + c.failure.text());
    const Status got = src.Download(ctx, "objects/ab/ab", 6, Dest(), nullptr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.failure.text());
    EXPECT_TRUE(copy(1).asked.empty());
    EXPECT_FALSE(src.PassedOver(0));
    EXPECT_TRUE(notices_.empty());
    // The destination is opened before a copy is asked, so a file may be there even though nothing
    // was downloaded; the next case starts without it.
    fs::remove(Dest());
  }
}

TEST_F(MirrorSourceTest, ACopyWithoutTheFileHandsOnWithoutBeingPassedOver) {
  MirrorSource& src = Make();
  copy(0).files = {{"timestamp.kvtm", "from a"}};
  copy(1).files = {{"patches/index/3.json", "index from b"}, {"objects/ab/ab", "object"}};

  EXPECT_EQ(Read("patches/index/3.json"), "index from b");
  // All three copies lack it, and the result is a plain "not found" rather than an error.
  EXPECT_EQ(Read("nowhere.kvtm"), "(not found)");
  ASSERT_TRUE(src.Download(Context(), "objects/ab/ab", 6, Dest(), nullptr).has_value());
  EXPECT_EQ(test::ReadAll(Dest()), "object");
  // a is still first in line.
  EXPECT_FALSE(src.PassedOver(0));
  EXPECT_EQ(Read("timestamp.kvtm"), "from a");
  // Handing on a file that a copy merely lacks is silent; notices are for failures.
  EXPECT_TRUE(notices_.empty());

  // Nobody has it: the last copy's answer, named.
  const Status none = src.Download(Context(), "objects/cd/cd", 6, dir_.Path("other.part"), nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "mirror c: GET objects/cd/cd: 404 Not Found");
  EXPECT_TRUE(Is(none.error(), ErrorKind::kNotFound));
}

TEST_F(MirrorSourceTest, PreferredCopyComesFirstAndTheLastCopyLeftIsKept) {
  MirrorSource& src = Make();
  for (size_t i = 0; i < 3; ++i)
    copy(i).files = {{"timestamp.kvtm", std::string("from ") + char('a' + i)}};
  src.Prefer(2);
  EXPECT_EQ(src.First(), 2u);
  EXPECT_EQ(Read("timestamp.kvtm"), "from c");

  // With c gone the preference no longer counts, and the line falls back to the order given: a,
  // then b.
  EXPECT_EQ(src.PassOver(2), std::optional<size_t>(0));
  EXPECT_EQ(src.PassOver(0), std::optional<size_t>(1));
  EXPECT_EQ(src.PassOver(1), std::nullopt);
  EXPECT_FALSE(src.PassedOver(1));
  EXPECT_EQ(Read("timestamp.kvtm"), "from b");

  // The last copy's failure is the request's own, with its name; it stays
  // in line, the run having nothing better.
  copy(1).fail = Error("GET timestamp.kvtm: 403 Forbidden");
  EXPECT_EQ(Read("timestamp.kvtm"), "error: mirror b: GET timestamp.kvtm: 403 Forbidden");
  EXPECT_FALSE(src.PassedOver(1));
  // Passing copies over directly sends no notice, and the last copy's failure has no next copy to
  // announce.
  EXPECT_TRUE(notices_.empty());
  EXPECT_EQ(src.Label(0), "store a");
  EXPECT_EQ(src.Label(1), "mirror b");
}

TEST_F(MirrorSourceTest, DownloadCutOffOnOneCopyIsResumedFromTheNext) {
  MirrorSource& src = Make();
  const std::string object(1000, 'x');
  for (size_t i = 0; i < 3; ++i) copy(i).files = {{"objects/ab/ab", object}};
  copy(0).cut_at = 400;
  copy(1).fail = Error::Retryable(Error("connect: refused"));

  ASSERT_TRUE(src.Download(Context(), "objects/ab/ab", 1000, Dest(), nullptr).has_value());
  EXPECT_EQ(test::ReadAll(Dest()), object);
  // b refused before opening the destination, so only a and c have entries: a started at 0 and
  // wrote 400 bytes, and c added the other 600.
  EXPECT_EQ(copy(0).resumed_from, std::vector<int64_t>{0});
  EXPECT_EQ(copy(2).resumed_from, std::vector<int64_t>{400});
  EXPECT_EQ(notices_, (std::vector<std::string>{"store a: connection lost; trying mirror b",
                                                "mirror b: connect: refused; trying mirror c"}));
  // Resumed, so c did not serve it whole: nothing to blame it for.
  EXPECT_FALSE(src.Distrust("objects/ab/ab"));
}

TEST_F(MirrorSourceTest, DownloadsSideBySideLeaveAFailedCopyOnceAndAllComplete) {
  MirrorSource& src = Make();
  copy(0).fail = Error::Retryable(Error("GET: 503 Service Unavailable"));
  constexpr int kObjects = 16;
  for (int n = 0; n < kObjects; ++n) {
    copy(1).files["objects/" + std::to_string(n)] = "object " + std::to_string(n);
  }
  // Sized up front, so each thread writes an element of its own and needs no lock.
  std::vector<Status> results(kObjects);
  std::vector<std::thread> workers;
  for (int n = 0; n < kObjects; ++n) {
    workers.emplace_back([&, n] {
      const std::string rel = "objects/" + std::to_string(n);
      const std::string content = "object " + std::to_string(n);
      results[n] = src.Download(Context(), rel, static_cast<int64_t>(content.size()),
                                dir_.Path(std::to_string(n) + ".part"), nullptr);
    });
  }
  for (std::thread& t : workers) t.join();
  for (int n = 0; n < kObjects; ++n) {
    ASSERT_TRUE(results[n].has_value()) << n << ": " << results[n].error().text();
    EXPECT_EQ(test::ReadAll(dir_.Dir() / (std::to_string(n) + ".part")),
              "object " + std::to_string(n));
  }
  // Several threads may have asked a before the first failure was recorded, so the number of
  // requests a received depends on timing and is not checked. The notice must still appear once,
  // since only the call that passes a over sends it.
  EXPECT_EQ(notices_,
            std::vector<std::string>{"store a: GET: 503 Service Unavailable; trying mirror b"});
  EXPECT_TRUE(copy(2).asked.empty());
}

TEST_F(MirrorSourceTest, ADestinationThatCannotBeOpenedBlamesNoCopy) {
  MirrorSource& src = Make();
  copy(0).files = {{"objects/ab/ab", "object"}};
  // The parent folder does not exist, so opening the destination fails before a copy is asked.
  const Status got =
      src.Download(Context(), "objects/ab/ab", 6, dir_.Path("no/such/folder/x.part"), nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(copy(0).asked.empty());
  EXPECT_FALSE(src.PassedOver(0));
}

TEST_F(MirrorSourceTest, ACopyThatServedAWrongObjectIsLeftWhenDistrusted) {
  MirrorSource& src = Make(2);
  copy(0).files = {{"objects/ab/ab", "object"}};
  copy(0).damaged = "OBJECT";
  copy(1).files = copy(0).files;

  // Succeeds because the damaged bytes have the expected length of 6; MirrorSource does not
  // compare content.
  ASSERT_TRUE(src.Download(Context(), "objects/ab/ab", 6, Dest(), nullptr).has_value());
  EXPECT_EQ(test::ReadAll(Dest()), "OBJECT");
  // Left in place, the 6 wrong bytes would count as a complete file and b would add nothing to
  // them.
  fs::remove(Dest());
  EXPECT_TRUE(src.Distrust("objects/ab/ab"));
  EXPECT_EQ(notices_,
            std::vector<std::string>{
                "store a: objects/ab/ab does not match its signed hash; trying mirror b"});
  ASSERT_TRUE(src.Download(Context(), "objects/ab/ab", 6, Dest(), nullptr).has_value());
  EXPECT_EQ(test::ReadAll(Dest()), "object");
  // b is the last copy left: distrusting it changes nothing, so the caller
  // fails as it would with a single store.
  EXPECT_FALSE(src.Distrust("objects/ab/ab"));
  // A name with no recorded download has no copy to blame.
  EXPECT_FALSE(src.Distrust("objects/never/downloaded"));
  EXPECT_FALSE(src.PassedOver(1));
}

TEST_F(MirrorSourceTest, AFolderCopyWithATruncatedFileIsCompletedFromTheNext) {
  const std::string object = "0123456789";
  test::WriteAll(dir_.Dir() / "a/objects/ab/ab", object.substr(0, 4));
  test::WriteAll(dir_.Dir() / "b/objects/ab/ab", object);
  std::vector<Mirror> copies = {{"a", std::make_shared<DirSource>(dir_.Path("a"))},
                                {"b", std::make_shared<DirSource>(dir_.Path("b"))}};
  MirrorSource src(std::move(copies));
  // The path comes from the copy first in line even though its file is short; a separate DirSource
  // on the same folder gives the expected value.
  EXPECT_EQ(src.LocalPath("objects/ab/ab"),
            std::optional<std::string>(DirSource(dir_.Path("a")).LocalPath("objects/ab/ab")));
  // a supplies "0123" and ends short without an error; b continues at offset 4 with "456789".
  ASSERT_TRUE(src.Download(Context(), "objects/ab/ab", 10, Dest(), nullptr).has_value());
  EXPECT_EQ(test::ReadAll(Dest()), object);
  EXPECT_FALSE(src.PassedOver(0));

  // With no copy to complete it, the short file is the caller's to judge,
  // as from a single folder store.
  fs::remove(dir_.Dir() / "b/objects/ab/ab");
  // The finished 10 bytes must go too, or the second download would find nothing left to fetch.
  fs::remove(Dest());
  ASSERT_TRUE(src.Download(Context(), "objects/ab/ab", 10, Dest(), nullptr).has_value());
  EXPECT_EQ(test::ReadAll(Dest()), object.substr(0, 4));
}

}  // namespace
}  // namespace kvt
