#include "install/assembly_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "crypto/sha256.h"
#include "testing/faulty_file_system.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt {
namespace {

// A signed file of content whose object is the content itself, so files of
// one content share one object.
EngineFile Signed(const std::string& path, const std::string& content) {
  EngineFile f;
  f.path = path;
  f.size = content.size();
  f.hash = Sha256Sum(content);
  f.object_size = content.size();
  f.object_hash = f.hash;
  return f;
}

std::string Content(char c) { return std::string(100, c); }

// Version 3 is being planned into game/3.partial, with version 2 current
// and version 1 kept as its previous version.
class AssemblyPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Put("game/3.partial/a.txt", Content('A'));  // already in place
    Put("game/2/b.txt", Content('B'));          // the current version's copy
    Put("game/2/c.txt", Content('c'));          // differs; the previous one matches
    Put("game/1/c.txt", Content('C'));
    Put("game/2/d.txt", Content('d'));  // differs: downloaded, patchable from it
    Put("game/2/g.txt", Content('g'));  // two other copies
    Put("game/1/g.txt", Content('h'));
    for (const auto& [path, content] : std::map<std::string, std::string>{
             {"a.txt", Content('A')}, {"b.txt", Content('B')},  {"c.txt", Content('C')},
             {"d.txt", Content('D')}, {"e1.txt", Content('E')}, {"e2.txt", Content('E')},
             {"f.txt", Content('F')}, {"g.txt", Content('G')}}) {
      files_.push_back(Signed(path, content));
    }
    current_ = Current{.version = 2, .build_id = "b2", .dir = "game/2", .entry = "run", .channel = {},
                       .previous = PreviousVersion{1, "game/1", "b1", "run", ""}, .installed_at = {}};
  }

  void Put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(test::WriteAll(temp_.Dir() / rel, content));
  }
  std::string Abs(const std::string& rel) const { return layout_.Path(rel); }

  // Plans through fs_ unless told of another file system.
  Result<AssemblyPlan> Plan(size_t workers, const std::optional<Current>& current,
                            std::function<Status()> settled = nullptr,
                            platform::FileSystem* fs = nullptr, bool place = true,
                            const std::string& staging_dir = "game/3.partial") {
    const PlanInput in{.layout = &layout_,
                       .fs = fs != nullptr ? fs : &fs_,
                       .current = &current,
                       .files = files_,
                       .staging_dir = staging_dir,
                       .flush_each = false,
                       .workers = workers,
                       .settled = std::move(settled),
                       .place = place};
    return PlanAssembly(in);
  }

  SizePlan PlanSizes(const std::optional<Current>& current) {
    const PlanInput in{.layout = &layout_,
                       .fs = &fs_,
                       .current = &current,
                       .files = files_,
                       .staging_dir = "game/3.partial",
                       .flush_each = false,
                       .workers = 2,
                       .settled = nullptr};
    return PlanBySize(in);
  }

  // The links planning made, "<from> -> <to>" relative to the root.
  // Only the changes from the from-th on count.
  std::vector<std::string> Links(size_t from = 0) const {
    std::vector<std::string> out;
    const std::vector<std::string> log = fs_.Log();
    for (size_t i = from; i < log.size(); ++i) {
      const std::string& line = log[i];
      if (line.rfind("HardLink ", 0) != 0) continue;
      std::string rest = line.substr(9);
      const size_t arrow = rest.find(" -> ");
      out.push_back(Relative(rest.substr(0, arrow)) + " -> " + Relative(rest.substr(arrow + 4)));
    }
    return out;
  }
  std::string Relative(const std::string& abs) const {
    return std::filesystem::path(abs).lexically_relative(temp_.Dir()).generic_string();
  }

  test::TempDir temp_{"plan"};
  InstallLayout layout_{temp_.Dir().string()};
  test::FaultyFileSystem fs_;
  std::vector<EngineFile> files_;
  std::optional<Current> current_;
};

// The paths of each job's targets, relative to the staging folder.
std::vector<std::vector<std::string>> JobPaths(const AssemblyPlan& plan) {
  std::vector<std::vector<std::string>> out;
  for (const ObjectJob& job : plan.jobs) {
    std::vector<std::string> paths;
    for (const FetchTarget& t : job.targets) paths.push_back(t.f->path);
    out.push_back(paths);
  }
  return out;
}

TEST_F(AssemblyPlanTest, ReusesLinksAndGroupsTheRestByObject) {
  for (const size_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    const size_t log_start = fs_.Log().size();
    int settled = 0;
    auto plan = Plan(workers, current_, [&]() -> Status {
      ++settled;
      return {};
    });
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    EXPECT_EQ(plan->reused, 3);
    EXPECT_EQ(settled, 3);
    EXPECT_EQ(plan->to_download, 5);
    // Files in place need nothing; the others are linked from the first
    // version that holds them as signed: the current one, else the previous.
    EXPECT_EQ(Links(log_start), (std::vector<std::string>{"game/2/b.txt -> game/3.partial/b.txt",
                                                 "game/1/c.txt -> game/3.partial/c.txt"}));
    EXPECT_EQ(test::ReadAll(temp_.Dir() / "game/3.partial/c.txt"), Content('C'));
    EXPECT_EQ(plan->linked, (std::vector<size_t>{1, 2}));
    EXPECT_TRUE(plan->copied.empty());
    // Files of one object make one job, in file order.
    EXPECT_EQ(JobPaths(*plan), (std::vector<std::vector<std::string>>{
                                   {"d.txt"}, {"e1.txt", "e2.txt"}, {"f.txt"}, {"g.txt"}}));
    const FetchTarget& e2 = plan->jobs[1].targets[1];
    EXPECT_EQ(e2.dst, Abs("game/3.partial/e2.txt"));
    EXPECT_FALSE(e2.flush);
    // The other copies of each job's first file, current before previous.
    ASSERT_EQ(plan->job_others.size(), 4u);
    ASSERT_EQ(plan->job_others[0].size(), 1u);
    EXPECT_EQ(plan->job_others[0][0].path, Abs("game/2/d.txt"));
    EXPECT_EQ(plan->job_others[0][0].hash, Sha256Sum(Content('d')));
    EXPECT_TRUE(plan->job_others[1].empty());
    EXPECT_TRUE(plan->job_others[2].empty());
    ASSERT_EQ(plan->job_others[3].size(), 2u);
    EXPECT_EQ(plan->job_others[3][0].path, Abs("game/2/g.txt"));
    EXPECT_EQ(plan->job_others[3][1].path, Abs("game/1/g.txt"));
    EXPECT_EQ(std::vector<bool>({Patchable(*plan, 0), Patchable(*plan, 1), Patchable(*plan, 2),
                                 Patchable(*plan, 3)}),
              std::vector<bool>({true, false, false, true}));
    // The next round starts from the same folders.
    std::filesystem::remove(temp_.Dir() / "game/3.partial/b.txt");
    std::filesystem::remove(temp_.Dir() / "game/3.partial/c.txt");
  }
}

// Deciding only, as a check does: the same plan, and not one change of
// the install, even for a staging folder that does not exist.
TEST_F(AssemblyPlanTest, DecidingOnlyChangesNothing) {
  int settled = 0;
  auto plan = Plan(
      2, current_,
      [&]() -> Status {
        ++settled;
        return {};
      },
      nullptr, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(plan->reused, 3);
  EXPECT_EQ(settled, 3);
  EXPECT_EQ(plan->to_download, 5);
  EXPECT_EQ(JobPaths(*plan), (std::vector<std::vector<std::string>>{
                                 {"d.txt"}, {"e1.txt", "e2.txt"}, {"f.txt"}, {"g.txt"}}));
  EXPECT_TRUE(Patchable(*plan, 0));
  EXPECT_EQ(fs_.changes(), 0);
  EXPECT_FALSE(std::filesystem::exists(temp_.Dir() / "game/3.partial/b.txt"));

  plan = Plan(1, current_, nullptr, nullptr, false, "game/4.partial");
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(plan->reused, 2);
  EXPECT_EQ(fs_.changes(), 0);
  EXPECT_FALSE(std::filesystem::exists(temp_.Dir() / "game/4.partial"));
}

TEST_F(AssemblyPlanTest, FirstInstallTakesOnlyWhatIsInPlace) {
  auto plan = Plan(2, std::nullopt);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(plan->reused, 1);
  EXPECT_EQ(plan->to_download, 7);
  EXPECT_TRUE(Links().empty());
  EXPECT_EQ(fs_.changes(), 0);
  for (const auto& others : plan->job_others) EXPECT_TRUE(others.empty());
}

// Sizes alone decide the files no local copy can stand in for: none of
// their path is in the current or previous version, and none of their size
// in the staging folder. Their objects are whole jobs; planning then leaves
// them out and decides the rest as before.
TEST_F(AssemblyPlanTest, SizesAloneDecideTheFilesNoCopyCanStandInFor) {
  // h.txt shares f.txt's object, and a copy of its path is current: hashing
  // decides it, so the object waits for planning, f.txt with it.
  files_.push_back(Signed("h.txt", Content('F')));
  Put("game/2/h.txt", Content('h'));
  // A staged file of another size is no copy to keep.
  Put("game/3.partial/e1.txt", "short");
  const SizePlan sized = PlanSizes(current_);
  std::vector<std::vector<std::string>> early;
  for (const ObjectJob& job : sized.jobs) {
    std::vector<std::string> paths;
    for (const FetchTarget& t : job.targets) paths.push_back(t.f->path);
    early.push_back(paths);
  }
  EXPECT_EQ(early, (std::vector<std::vector<std::string>>{{"e1.txt", "e2.txt"}}));
  EXPECT_EQ(sized.files, 2);
  EXPECT_EQ(sized.jobs[0].targets[0].dst, Abs("game/3.partial/e1.txt"));
  EXPECT_EQ(sized.decided,
            (std::vector<bool>{false, false, false, false, true, true, false, false, false}));
  EXPECT_EQ(fs_.changes(), 0);

  PlanInput in{.layout = &layout_,
               .fs = &fs_,
               .current = &current_,
               .files = files_,
               .staging_dir = "game/3.partial",
               .flush_each = false,
               .workers = 2,
               .settled = nullptr,
               .place = true,
               .decided = &sized.decided};
  auto plan = PlanAssembly(in);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  EXPECT_EQ(plan->reused, 3);
  EXPECT_EQ(plan->to_download, 4);
  EXPECT_EQ(JobPaths(*plan),
            (std::vector<std::vector<std::string>>{{"d.txt"}, {"f.txt", "h.txt"}, {"g.txt"}}));
  EXPECT_TRUE(Patchable(*plan, 0));

  // A first install: every file but those in place (b.txt and c.txt too
  // now, linked by the planning above), whole objects.
  const SizePlan first = PlanSizes(std::nullopt);
  EXPECT_EQ(first.files, 6);
  EXPECT_EQ(first.jobs.size(), 4u);
  EXPECT_EQ(first.decided, (std::vector<bool>{false, false, false, true, true, true, true, true,
                                              true}));
}

TEST_F(AssemblyPlanTest, FailuresEndPlanning) {
  // The second settled file fails: the third is never linked.
  int settled = 0;
  auto plan = Plan(4, current_, [&]() -> Status {
    if (++settled == 2) return Fail("stop here");
    return {};
  });
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().text(), "stop here");
  EXPECT_EQ(Links(), std::vector<std::string>{"game/2/b.txt -> game/3.partial/b.txt"});

  // b.txt's link is the third change (after RemoveFile and MakeDirs). A
  // link that fails is stood in for by a copy; when the copy fails too,
  // planning fails and b.txt is not there.
  struct Case {
    test::FaultyFileSystem::Mode mode;
    bool ok;
  } cases[] = {{test::FaultyFileSystem::Mode::kFailOne, true},
               {test::FaultyFileSystem::Mode::kStopAt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ok);
    std::filesystem::remove(temp_.Dir() / "game/3.partial/b.txt");
    test::FaultyFileSystem failing(2, c.mode);
    const auto got = Plan(1, current_, nullptr, &failing);
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(test::TryReadAll(temp_.Dir() / "game/3.partial/b.txt"),
              c.ok ? std::optional<std::string>(Content('B')) : std::nullopt);
    // The copy has data of its own to flush; c.txt is still a link.
    if (got) {
      EXPECT_EQ(got->linked, std::vector<size_t>{2});
      EXPECT_EQ(got->copied, std::vector<size_t>{1});
    }
  }
}

TEST_F(AssemblyPlanTest, ChoosesTheCheaperPatchFromAnOtherCopy) {
  auto plan = Plan(1, current_);
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  PatchIndex index;
  const auto add = [&](char from, char to, uint64_t size) {
    const std::pair<Bytes32, Bytes32> key{Sha256Sum(Content(from)), Sha256Sum(Content(to))};
    index.patches[key] = PatchFile{size, Sha256Sum(std::string{from, to})};
  };
  add('d', 'D', 10);   // d.txt: cheaper than its object of 100 bytes
  add('g', 'G', 100);  // g.txt from the current copy: no cheaper than the object
  add('h', 'G', 20);   // g.txt from the previous copy
  add('x', 'E', 1);    // e1.txt shares its object: never patched
  ChoosePatches(*plan, index);
  ASSERT_NE(plan->jobs[0].patch, nullptr);
  EXPECT_EQ(plan->jobs[0].patch->base, Abs("game/2/d.txt"));
  EXPECT_EQ(plan->jobs[0].patch->from, Sha256Sum(Content('d')));
  EXPECT_EQ(plan->jobs[0].patch->file.size, 10u);
  EXPECT_EQ(plan->jobs[1].patch, nullptr);
  EXPECT_EQ(plan->jobs[2].patch, nullptr);
  ASSERT_NE(plan->jobs[3].patch, nullptr);
  EXPECT_EQ(plan->jobs[3].patch->base, Abs("game/1/g.txt"));
  EXPECT_EQ(plan->jobs[3].patch->file.size, 20u);
}

}  // namespace
}  // namespace kvt
