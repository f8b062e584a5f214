// Channel choice and the configuration that goes with it, and the channel
// and status commands, which need no store to say what is followed.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/channel_choice.h"
#include "cli/config.h"
#include "cli/driver.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt::cli {
namespace {

namespace fs = std::filesystem;

// Runs the commands in process, with both output streams gathered in strings and a temporary
// folder as the install. The members depend on their order: root_ is taken from temp_, and layout_
// from root_.
class ChannelTest : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> args) {
    out_.clear();
    err_.clear();
    const Console console{.out = [this](std::string_view t) { out_ += t; },
                          .err = [this](std::string_view t) { err_ += t; }};
    // Put in front because flags are read up to the command word; behind it, -dir would count as
    // an argument of the command.
    args.insert(args.begin(), "-dir=" + root_.string());
    return cli::Run(args, console);
  }
  // A failed ASSERT_TRUE leaves this helper but not the test that called it, which goes on with
  // the failure recorded.
  void Write(const std::string& rel, const std::string& text) { ASSERT_TRUE(test::WriteAll(root_ / rel, text)); }

  test::TempDir temp_{"channel"};
  fs::path root_ = temp_.Dir();
  InstallLayout layout_{root_.string()};
  std::string out_, err_;
};

TEST_F(ChannelTest, ConfigurationReadsChannelsAndHold) {
  Write("bootstrap.json", R"({"store":"s","channel":"beta","holdRollback":true,)"
                          R"("channels":{"beta":{"store":"b","anchor":"beta.kvtm"},"dev":{},"bad":"x"}})");
  const Config cfg = ReadConfig(root_.string());
  EXPECT_EQ(cfg.store, "s");
  EXPECT_EQ(cfg.channel, "beta");
  EXPECT_TRUE(cfg.hold_rollback);
  // Three entries are written but two are kept: "bad" is text and not an object, so it is dropped
  // without spoiling the others.
  EXPECT_EQ(cfg.channels.size(), 2u);
  EXPECT_EQ(cfg.channels.at("beta"), (ChannelConfig{"b", "beta.kvtm", {}}));
  // An empty object is still an entry, with each of its fields empty, so the lookup finds it and
  // then changes nothing.
  EXPECT_EQ(cfg.channels.at("dev"), ChannelConfig{});

  struct Case {
    const char* channel;
    const char* store_flag;
    StoreChoice want;
  } cases[] = {
      {"", "", {"s", ""}},
      {"", "f", {"f", ""}},
      {"beta", "f", {"b", "beta.kvtm"}},
      {"dev", "", {"s", ""}},
      {"other", "", {"s", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    // The built-in store is passed as "default" so that it would show up if chosen; with "s"
    // configured it must not. The beta case has both a flag "f" and an entry "b", and the entry
    // wins.
    const StoreChoice got = ChooseStore(c.channel, c.store_flag, "", cfg, "default");
    EXPECT_EQ(got.store, c.want.store);
    EXPECT_EQ(got.anchor, c.want.anchor);
  }
}

TEST_F(ChannelTest, MirrorsFollowTheStoreTheyCopy) {
  Write("bootstrap.json",
        R"({"store":"s","mirrors":["m1","","m2"],)"
        R"("channels":{"beta":{"store":"b","mirrors":["bm"]},"dev":{"mirrors":["dm"]},)"
        R"("odd":{"store":"o","mirrors":"not a list"}}})");
  const Config cfg = ReadConfig(root_.string());
  // Reading keeps the empty text between m1 and m2; leaving it out is the work of ChooseMirrors,
  // as the first case below shows.
  EXPECT_EQ(cfg.mirrors, (std::vector<std::string>{"m1", "", "m2"}));
  // Mirrors of the wrong type read as none, while the entry and its store "o" remain. That is why
  // the "odd" case expects an empty list even with a flag given.
  EXPECT_TRUE(cfg.channels.at("odd").mirrors.empty());
  struct Case {
    const char* channel;
    std::vector<std::string> flags;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}, {"m1", "m2"}},
      {"", {"f1", "", "f2"}, {"f1", "f2"}},
      {"", {""}, {"m1", "m2"}},
      // A channel with a store of its own has that store's mirrors only.
      {"beta", {"f1"}, {"bm"}},
      {"odd", {"f1"}, {}},
      // Without one, the usual store and its mirrors.
      {"dev", {}, {"m1", "m2"}},
      {"other", {"f1"}, {"f1"}},
  };
  for (const auto& c : cases) {
    // Three cases have the empty channel, so the number of flags is added to tell them apart.
    SCOPED_TRACE(std::string(c.channel) + " " + std::to_string(c.flags.size()));
    EXPECT_EQ(ChooseMirrors(c.channel, c.flags, cfg), c.want);
  }
}

TEST_F(ChannelTest, FlagThenRecordedThenConfiguration) {
  Config cfg;
  struct Case {
    const char* name;
    const char* flag;
    const char* recorded;  // nullptr: no state file
    const char* config;
    std::string want;
    std::string from;
    std::string error;
  } cases[] = {
      {"none", "", nullptr, "", "", "", ""},
      {"configuration", "", nullptr, "stable", "stable", "the configuration", ""},
      {"recorded beats configuration", "", "beta\n", "stable", "beta", "the channel command", ""},
      {"empty record is none", "", " \n", "stable", "stable", "the configuration", ""},
      {"flag beats all", "dev", "beta", "stable", "dev", "-channel", ""},
      {"unsafe flag", "../x", nullptr, "", "", "", "invalid channel name \"../x\" (from -channel)"},
      {"unsafe record", "", "a/b", "", "", "", "invalid channel name \"a/b\" (from the channel command)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the record and folders of the case before, so that a case with nullptr really has no
    // file and the order of the cases does not matter.
    fs::remove_all(root_);
    if (c.recorded) Write("launcher/state/channel", c.recorded);
    cfg.channel = c.config;
    const auto got = ChooseChannel(c.flag, cfg, layout_);
    if (!c.error.empty()) {
      // A name that was wrongly accepted gives "" here, which differs from the expected error, so
      // the case fails without reading an error that is not there.
      EXPECT_EQ(got ? "" : got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, c.want);
    EXPECT_EQ(got->from, c.from);
  }
}

TEST_F(ChannelTest, CommandsTellTheChannelAndRefuseBadNames) {
  EXPECT_EQ(Run({"channel"}), 0);
  EXPECT_EQ(out_, "channel: none (the store's top level)\n");
  // Telling the channel does not record it: the file is still absent further down, though this run
  // named beta.
  EXPECT_EQ(Run({"-channel", "beta", "channel"}), 0);
  EXPECT_EQ(out_, "channel: beta (from -channel)\n");

  // Refused by ChooseChannel, so the message names the source. The next run gives the name as an
  // argument, which ChannelCommand checks itself, and its message has no source.
  EXPECT_EQ(Run({"-channel", "a b", "channel"}), 2);
  EXPECT_EQ(err_, "invalid channel name \"a b\" (from -channel)\n");
  EXPECT_EQ(Run({"channel", "../up"}), 2);
  EXPECT_EQ(err_, "invalid channel name \"../up\"\n");
  // Both names would pass on their own; the count alone is refused.
  EXPECT_EQ(Run({"channel", "a", "b"}), 2);
  EXPECT_FALSE(fs::exists(layout_.ChannelFile()));

  // Switching needs the store; without one nothing is recorded.
  EXPECT_EQ(Run({"channel", "beta"}), 2);
  // The name is valid, so the run gets as far as setting up the store and stops there, ahead of
  // RecordChannel.
  EXPECT_EQ(err_, "missing -store (or bootstrap.json)\n");
  EXPECT_FALSE(fs::exists(layout_.ChannelFile()));

  // The three files give one line of output each, in this order: the status file, the channel and
  // where it came from, and the hold.
  Write("launcher/status.json", R"({"schema":1})");
  Write("launcher/state/channel", "beta");
  Write("launcher/state/hold.json", R"({"channel":"beta","version":12,"buildId":"b12"})");
  EXPECT_EQ(Run({"status"}), 0);
  EXPECT_EQ(out_,
            "{\"schema\":1}\n"
            "channel: beta (from the channel command)\n"
            "hold: {\"channel\":\"beta\",\"version\":12,\"buildId\":\"b12\"}\n");
}

}  // namespace
}  // namespace kvt::cli
