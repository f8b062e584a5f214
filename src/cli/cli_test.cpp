/*
 * Checks the command line from parsing to exit code: the usage text, the split into command word
 * and player arguments, the command table, whole runs of the driver and the reading of the
 * configuration. The driver tests call cli::Run with a console that gathers both output streams in
 * strings, and mostly compare exact text, so a reworded message has to be changed here too. In
 * these runs 0 is success, 2 is a bad flag or failed set-up, and 1 is a status command that finds
 * no status file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/config.h"
#include "cli/driver.h"
#include "cli/help.h"
#include "cli/options.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kvt::cli {
namespace {

namespace fs = std::filesystem;

// The whole usage text, byte for byte, including the tab that starts each help line and the
// alphabetical order of the flags. It is also the tail of the flag and unknown-word errors
// expected below, so a new or reworded flag is entered here once for all of them.
const char kUsage[] =
    "usage: bootstrap [flags] [run|update|check|verify|repair|rollback|channel|launch|status|version] [-- player args]\n"
    "  -anchor string\n"
    "    \ttrusted root/1.kvtm of the engine store (default: <dir>/root.kvtm)\n"
    "  -auth-account string\n"
    "    \tdevelopment: account JSON file {\"Username\",\"Password\"} used to log in to mirovex-auth\n"
    "  -auth-url string\n"
    "    \tmirovex-auth base URL: obtain a real one-time launch token (default: random placeholder)\n"
    "  -ca-file string\n"
    "    \tPEM file of CA certificates an HTTPS store may also chain to, besides the system's\n"
    "  -channel string\n"
    "    \trelease channel to follow (default: the one chosen with the channel command, else bootstrap.json's)\n"
    "  -component string\n"
    "    \tplayer component (default player-windows-amd64)\n"
    "  -dir string\n"
    "    \tinstall folder (default: the bootstrapper's folder)\n"
    "  -hold\n"
    "    \trollback: stay on the version rolled back to until a release newer than the one left is published\n"
    "  -json\n"
    "    \tprint status as JSON lines on stdout\n"
    "  -limit-rate string\n"
    "    \tcap on download bandwidth in bytes per second, such as 500K or 1.5M (K, M, G: 1024-fold; 0: none; "
    "default: bootstrap.json's limitRate)\n"
    "  -mirror string\n"
    "    \tanother copy of the engine store (URL or folder) to read from when the store fails; repeatable\n"
    "  -no-self-update\n"
    "    \tdo not stage a newer bootstrapper\n"
    "  -offline-ok\n"
    "    \trun: start the installed version when the store cannot be reached or its metadata has expired\n"
    "  -parallel int\n"
    "    \tparallel downloads (default 4)\n"
    "  -store string\n"
    "    \tengine store URL (http(s)://\u2026/) or local folder\n"
    "  -wait duration\n"
    "    \trepair/update: wait up to this long for a running player to exit\n"
    "  -wait-exit\n"
    "    \tlaunch/run: wait for the player to exit and return its exit code\n";

TEST(UsageTest, ListsFlagsExactly) {
  // Nothing is parsed: defining the flags is enough to list them, and the defaults in the text
  // come from their definitions.
  Options o;
  FlagSet flags;
  DefineFlags(flags, o);
  EXPECT_EQ(UsageText(flags), kUsage);
}

// Two steps can each drop a "--". The parser drops one that ends the flags, and SplitCommand drops
// one more. For {"--", "--", "x"} the parser leaves {"--", "x"}; with no word before the second
// "--" the command is run and x goes to the player. For {"run", "--", "--", "x"} the parser stops
// at run, so just the first "--" goes and the player gets the second.
TEST(CommandLineTest, WordAndPlayerArguments) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string word;
    std::vector<std::string> player;
  } cases[] = {
      {"nothing", {}, "run", {}},
      {"run with player args", {"run", "--", "-x", "y"}, "run", {"-x", "y"}},
      {"only one -- dropped", {"run", "--", "--", "x"}, "run", {"--", "x"}},
      {"flag parser eats --, x is the word", {"--", "x"}, "x", {}},
      {"-- -- x runs with x", {"--", "--", "x"}, "run", {"x"}},
      {"flags after the word are player args", {"run", "-json"}, "run", {"-json"}},
      {"word compared as given", {"-json", "Update", "a"}, "Update", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so a flag set by one, such as -json in the last, does not carry over into
    // another.
    Options o;
    FlagSet flags;
    DefineFlags(flags, o);
    const auto parsed = flags.Parse(c.args);
    // An assertion, because parsed.rest is of use only after a successful parse.
    ASSERT_EQ(parsed.outcome, FlagSet::Outcome::kOk);
    const CommandLine cl = SplitCommand(parsed.rest);
    // "Update" comes through with its capital: the split does not judge the word, and it is
    // FindCommand that later rejects it.
    EXPECT_EQ(cl.word, c.word);
    EXPECT_EQ(cl.player_args, c.player);
  }
}

TEST(CommandTableTest, WordsAliasesAndSetUp) {
  // The same list as in the usage line. An alias such as install is found by FindCommand but is
  // not listed.
  EXPECT_EQ(CommandWords(), "run|update|check|verify|repair|rollback|channel|launch|status|version");
  ASSERT_NE(FindCommand("update"), nullptr);
  // Compares pointers: the alias has to lead to the very same table entry, not to a copy that
  // could drift from it.
  EXPECT_EQ(FindCommand("install"), FindCommand("update"));
  EXPECT_EQ(FindCommand("Update"), nullptr);
  EXPECT_EQ(FindCommand(""), nullptr);
  // A command line without a word runs a command of the table.
  const Command* bare = FindCommand(SplitCommand({}).word);
  // Checked before bare->run is read; a default word missing from the table would otherwise crash
  // the test.
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->run, &RunCommand);
  for (const char* word : {"status", "rollback", "channel", "launch"}) {
    SCOPED_TRACE(word);
    ASSERT_NE(FindCommand(word), nullptr);
    // These commands work on what is installed, so a missing or broken store must not stop them.
    // LocalCommandsIgnoreBrokenStore shows it for status.
    EXPECT_EQ(FindCommand(word)->needs, Needs::kInstall);
  }
  for (const char* word : {"run", "update", "check", "verify", "repair"}) {
    SCOPED_TRACE(word);
    ASSERT_NE(FindCommand(word), nullptr);
    // For these the driver sets up store, anchor and mirrors first, and a failure there ends the
    // run with 2 before the command starts.
    EXPECT_EQ(FindCommand(word)->needs, Needs::kStore);
  }
  ASSERT_NE(FindCommand("version"), nullptr);
  EXPECT_EQ(FindCommand("version")->needs, Needs::kNothing);
}

// Runs the driver in process. Run adds no -dir of its own, so a test passes either Dir() or a
// folder of its choice. root_ is taken from temp_ and has to stay declared after it.
class DriverTest : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> args) {
    // Cleared on each call, so an expectation sees the output of the latest run alone.
    out_.clear();
    err_.clear();
    const Console console{.out = [this](std::string_view t) { out_ += t; },
                          .err = [this](std::string_view t) { err_ += t; }};
    return cli::Run(args, console);
  }
  void Write(const std::string& rel, const std::string& text) { ASSERT_TRUE(test::WriteAll(root_ / rel, text)); }
  std::string Dir() { return "-dir=" + root_.string(); }

  test::TempDir temp_{"cli"};
  fs::path root_ = temp_.Dir();
  std::string out_, err_;
};

TEST_F(DriverTest, VersionPrintsLabelAndCreatesNothing) {
  // A path that does not exist yet, so that any folder the run made would be noticed at the end.
  const fs::path inside = root_ / "install";
  EXPECT_EQ(Run({"-dir", inside.string(), "version"}), 0);
  // The label is fixed text here and has to change together with the program's.
  EXPECT_EQ(out_, "bootstrap stable-e7\n");
  EXPECT_EQ(err_, "");
  EXPECT_FALSE(fs::exists(inside));
}

TEST_F(DriverTest, HelpAndFlagErrors) {
  for (const char* help : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(help);
    EXPECT_EQ(Run({help}), 0);
    // Help that was asked for goes to standard error with code 0 and ends with a hint. A flag
    // error puts its message first, leaves the hint out and returns 2.
    EXPECT_EQ(err_, std::string(kUsage) +
                        "\nbootstrap help describes every command; bootstrap help COMMAND (or COMMAND -h) one of "
                        "them.\n");
    EXPECT_EQ(out_, "");
  }
  EXPECT_EQ(Run({"-bogus", "update"}), 2);
  EXPECT_EQ(err_, std::string("flag provided but not defined: -bogus\n") + kUsage);
  EXPECT_EQ(Run({"-parallel", "x"}), 2);
  EXPECT_EQ(err_, std::string("invalid value \"x\" for flag -parallel: parse error\n") + kUsage);
  // The number fits an int, so it parses, and it is the limit of 64 that refuses it. The run with
  // 64 below shows that the limit itself is allowed.
  EXPECT_EQ(Run({"-parallel", "2147483647", "version"}), 2);
  EXPECT_EQ(err_, std::string("invalid value \"2147483647\" for flag -parallel: more than 64 downloads at once\n") +
                      kUsage);
  // version needs neither store nor install folder, so 0 means the flag's value was accepted.
  EXPECT_EQ(Run({"-parallel", "64", "version"}), 0);
  EXPECT_EQ(Run({"-limit-rate", "fast", "version"}), 2);
  EXPECT_EQ(err_, std::string("invalid value \"fast\" for flag -limit-rate: want bytes per second: a number with "
                              "an optional K, M or G, such as 500K or 1.5M\n") +
                      kUsage);
  // A well-formed number, unlike "fast", but below one byte per second. As 0 stands for no cap, a
  // value between 0 and 1 is refused instead of being cut down to it.
  EXPECT_EQ(Run({"-limit-rate=0.1", "version"}), 2);
  EXPECT_EQ(err_, std::string("invalid value \"0.1\" for flag -limit-rate: less than 1 byte per second\n") + kUsage);
  // Fractions are allowed with a unit: 1.5M is 1.5 * 1024 * 1024 = 1572864 bytes per second.
  EXPECT_EQ(Run({"-limit-rate", "1.5M", "version"}), 0);
}

// Walks through set-up failures in the order the driver meets them. Cases with the word "frob"
// rely on set-up coming before the word is looked up: a set-up error shows that the configured
// value was used, while "unknown command" shows that store, anchor, mirrors and cap were all
// accepted, without starting an update.
TEST_F(DriverTest, StoreAndAnchorSetUp) {
  const std::string store = (root_ / "store").string();
  fs::create_directories(store);
  Write("keys/anchor.kvtm", "anchor bytes");
  // One byte more than the 65536 allowed, so the size check is tested right at its edge.
  Write("keys/huge.kvtm", std::string(65537, 'r'));
  // Beside store and keys, so "../keys/anchor.kvtm" leads to the anchor when taken from the
  // install folder, and would not from the folder the test runs in.
  fs::create_directories(root_ / "install");
  const std::string install = (root_ / "install").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string launcher;   // config/launcher.json in the install folder; empty for none
    std::string bootstrap;  // bootstrap.json; empty for none
    int code;
    std::string err;
  } cases[] = {
      {"no store anywhere", {"-dir", install, "update"}, "", "", 2,
       "missing -store (or bootstrap.json)\n"},
      {"empty -store gives way to the configured one; a relative folder store is not "
       "taken from the install folder", {"-dir", install, "-store=", "frob"}, "",
       R"({"store":"../no-such-store","anchor":"../keys/anchor.kvtm"})", 2,
       "invalid store URL \"../no-such-store/\": the store folder \"../no-such-store\" does not exist\n"},
      {"configured anchor relative to the install folder", {"-dir", install, "frob"}, "",
       R"({"store":")" + store + R"(","anchor":"../keys/missing.kvtm"})", 2,
       "trust anchor: open " + (root_ / "keys/missing.kvtm").string() + ": no such file or directory\n"},
      {"launcher.json without store hides bootstrap.json", {"-dir", install, "update"}, "{}",
       R"({"store":"x"})", 2, "missing -store (or bootstrap.json)\n"},
      {"no anchor and no root.kvtm", {"-dir", install, "-store", store, "update"}, "", "", 2,
       "trust anchor: open " + install + "/root.kvtm: no such file or directory\n"},
      {"ftp store", {"-dir", install, "-store", "ftp://host/engine", "-anchor", "../keys/anchor.kvtm", "update"},
       "", "", 2, "invalid store URL \"ftp://host/engine/\"\n"},
      {"anchor larger than any root metadata file",
       {"-dir", install, "-store", store, "-anchor", "../keys/huge.kvtm", "update"}, "", "", 2,
       "trust anchor: " + (root_ / "keys/huge.kvtm").string() + " is larger than 65536 bytes\n"},
      {"relative anchor, unknown word", {"-dir", install, "-store", store, "-anchor", "../keys/anchor.kvtm", "frob"},
       "", "", 2, std::string("unknown command \"frob\"; bootstrap help lists the commands\n") + kUsage},
      {"a configured cap that is not a rate",
       {"-dir", install, "-store", store, "-anchor", "../keys/anchor.kvtm", "update"}, "", R"({"limitRate":"2 MB"})", 2,
       "invalid limitRate \"2 MB\" in the configuration: want bytes per second: a number with an optional K, M or "
       "G, such as 500K or 1.5M\n"},
      {"a negative number of bytes per second",
       {"-dir", install, "-store", store, "-anchor", "../keys/anchor.kvtm", "update"}, "", R"({"limitRate":-5})", 2,
       "invalid limitRate \"-5\" in the configuration: want bytes per second: a number with an optional K, M or "
       "G, such as 500K or 1.5M\n"},
      {"the flag's cap wins over the file's",
       {"-dir", install, "-store", store, "-anchor", "../keys/anchor.kvtm", "-limit-rate", "0", "frob"}, "",
       R"({"limitRate":"fast"})", 2, std::string("unknown command \"frob\"; bootstrap help lists the commands\n") + kUsage},
      {"a slip of the keyboard", {"-dir", install, "-store", store, "-anchor", "../keys/anchor.kvtm", "updte"},
       "", "", 2, std::string("unknown command \"updte\"; did you mean \"update\"?\n") + kUsage},
      {"ftp mirror",
       {"-dir", install, "-store", store, "-anchor", "../keys/anchor.kvtm", "-mirror", "ftp://m/e",
        "update"},
       "", "", 2, "mirror: invalid store URL \"ftp://m/e/\"\n"},
      {"configured mirrors",
       {"-dir", install, "-store", store, "-anchor", "../keys/anchor.kvtm", "update"}, "",
       R"({"mirrors":["https://m.example/e/","http://[bad/"]})", 2,
       "mirror: invalid store URL \"http://[bad/\"\n"},
      {"-mirror wins over the configured mirrors; a folder mirror need not exist yet",
       {"-dir", install, "-store", store, "-anchor", "../keys/anchor.kvtm", "-mirror",
        "../no-such-stick", "frob"},
       "", R"({"mirrors":["ftp://m/e"]})", 2,
       std::string("unknown command \"frob\"; bootstrap help lists the commands\n") + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files go before each case, since one left behind would supply a store or a cap to the
    // next. Removing a file that is not there is no error.
    fs::remove(root_ / "install/config/launcher.json");
    fs::remove(root_ / "install/bootstrap.json");
    // "{}" is written as a file, while "" means no file at all. The difference matters: an empty
    // launcher.json still hides bootstrap.json.
    if (!c.launcher.empty()) Write("install/config/launcher.json", c.launcher);
    if (!c.bootstrap.empty()) Write("install/bootstrap.json", c.bootstrap);
    EXPECT_EQ(Run(c.args), c.code);
    // Compared in full, which also shows that the first failure ends the run and no second message
    // follows.
    EXPECT_EQ(err_, c.err);
  }
  // root.kvtm exists but is a folder: chosen, and its read fails.
  fs::create_directories(root_ / "install/root.kvtm");
  // No -anchor is given and bootstrap.json may be left from the last case, but that one sets no
  // anchor, so root.kvtm in the install folder is what gets read.
  EXPECT_EQ(Run({"-dir", install, "-store", store, "update"}), 2);
  // Just the beginning is compared, as the reason after it is the system's own text. "read" in
  // place of "open" tells that the folder was opened and that reading it failed.
  EXPECT_TRUE(err_.starts_with("trust anchor: read " + install + "/root.kvtm: ")) << err_;
  // None of the runs above succeeded, so these folders are made before set-up can fail.
  for (const char* d : {"config", "content", "logs", "crashes", "cache"}) {
    EXPECT_TRUE(fs::is_directory(root_ / "install" / d)) << d;
  }
}

// Help about the commands needs neither a store nor an install folder.
TEST_F(DriverTest, HelpDescribesCommandsWithoutAStore) {
  const fs::path inside = root_ / "install";
  const std::string dir = "-dir=" + inside.string();
  // The expected text of the update cases comes from CommandHelp itself, so its opening lines are
  // checked against fixed text first; the cases then show that each way of asking leads to the
  // same help.
  const std::string update_help = CommandHelp(*FindCommand("update"));
  EXPECT_TRUE(update_help.starts_with("usage: bootstrap [flags] update\n\nbring the install to the signed version\n"))
      << update_help;
  // run takes player arguments, so its usage line shows them; the one of update does not.
  EXPECT_TRUE(CommandHelp(*FindCommand("run")).starts_with("usage: bootstrap [flags] run [-- player args]\n"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // a part of standard output
    std::string err;  // standard error, exactly
  } cases[] = {
      {{dir, "help"}, 0, "\ncommands:\n  run       update, then start the player (the default)\n", ""},
      {{dir, "help"}, 0, "  update    bring the install to the signed version (also: install)\n", ""},
      {{dir, "help"}, 0, "\nexit codes:\n  0  success\n", ""},
      {{dir, "help"}, 0, "\nflags (written before the command word):\n  -anchor string\n", ""},
      {{dir, "help", "update"}, 0, update_help, ""},
      {{dir, "help", "install"}, 0, update_help, ""},
      {{dir, "update", "-h"}, 0, update_help, ""},
      {{dir, "update", "--help"}, 0, update_help, ""},
      {{dir, "help", "updte"}, 2, "", "unknown command \"updte\"; did you mean \"update\"?\n"},
      {{dir, "help", "Launch"}, 2, "", "unknown command \"Launch\"; did you mean \"launch\"?\n"},
      {{dir, "help", "frobnicate"}, 2, "", "unknown command \"frobnicate\"; bootstrap help lists the commands\n"},
  };
  for (const Case& c : cases) {
    // Starts at args[1], because args[0] is the temporary folder and differs from run to run.
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    EXPECT_EQ(Run(c.args), c.code);
    // An empty part is found in any text, so the cases that expect an error ask nothing of
    // standard output.
    EXPECT_NE(out_.find(c.out), std::string::npos) << out_;
    EXPECT_EQ(err_, c.err);
  }
  // Has to stay ahead of the last run, which is a real command and may set up the install folder.
  EXPECT_FALSE(fs::exists(inside)) << "help touched the install folder";

  // After "--" a -h is the player's.
  EXPECT_EQ(Run({dir, "run", "--", "-h"}), 2);
  // The missing store is the proof: run was really started, where a -h read as a request for help
  // would have returned 0.
  EXPECT_EQ(err_, "missing -store (or bootstrap.json)\n");
}

// A flag behind the command word is not read as one. The warning depends on the command: update
// has no use for it and ignores it, while run hands it to the player. It is given for names that
// are flags of the bootstrapper, so -fullscreen passes without one, as does anything behind "--".
TEST_F(DriverTest, FlagsAfterTheCommandWordAreWarnedAbout) {
  const std::string dir = Dir();
  struct Case {
    std::vector<std::string> args;
    std::string warning;  // "" for none
  } cases[] = {
      {{dir, "update", "-json"},
       "warning: -json after \"update\" is ignored, not read as a flag; write it before the command: "
       "bootstrap -json update\n"},
      {{dir, "run", "--store=x"},
       "warning: --store=x after \"run\" is passed to the player, not read as a flag; to set the flag, write it "
       "before the command: bootstrap --store=x run\n"},
      {{dir, "run", "-fullscreen"}, ""},
      {{dir, "run", "--", "-json"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    // The 2 comes from the missing store; a warning by itself does not end the run.
    EXPECT_EQ(Run(c.args), 2);
    // The exact comparison also fixes the order, warning before error, and shows that the last two
    // cases print no warning.
    EXPECT_EQ(err_, c.warning + "missing -store (or bootstrap.json)\n");
  }
}

// Both values are ones that set-up would refuse for update. As status needs just the install
// folder, they are not looked at and the run returns 0.
TEST_F(DriverTest, LocalCommandsIgnoreBrokenStore) {
  Write("bootstrap.json", R"({"store":"ftp://nowhere","anchor":"missing.kvtm"})");
  Write("launcher/status.json", "{}");
  EXPECT_EQ(Run({Dir(), "status"}), 0);
}

TEST_F(DriverTest, StatusPrintsFileThenInstalledVersion) {
  // 1 and not 2: set-up went well and it was the command itself that failed.
  EXPECT_EQ(Run({Dir(), "status"}), 1);
  EXPECT_EQ(err_, "open " + (root_ / "launcher/status.json").string() + ": no such file or directory\n");
  Write("launcher/status.json", R"({"schema":1,"phase":"done"})");
  EXPECT_EQ(Run({Dir(), "status"}), 0);
  // The file has no newline at its end; status adds one so that what follows starts on its own
  // line.
  EXPECT_EQ(out_, "{\"schema\":1,\"phase\":\"done\"}\n");
  // Spread over several lines, with a key the program does not know and without buildId, entry and
  // installedAt. The output shows that this record is parsed and written anew: on one line, in a
  // fixed order, "extra" gone and the missing texts as "".
  Write("launcher/state/current.json",
        "{\n  \"version\": 3,\n  \"dir\": \"game/3\",\n  \"extra\": 1\n}");
  EXPECT_EQ(Run({Dir(), "status"}), 0);
  EXPECT_EQ(out_,
            "{\"schema\":1,\"phase\":\"done\"}\n"
            "{\"version\":3,\"buildId\":\"\",\"dir\":\"game/3\",\"entry\":\"\",\"installedAt\":\"\"}\n");
  // status never writes the status file.
  EXPECT_EQ(err_, "");
}

// The file is chosen by whether it exists, not by what it holds: launcher.json, once there, is the
// one that counts, and the two are not merged. With a broken launcher.json the store is therefore
// "" and not the "b" of bootstrap.json.
TEST_F(DriverTest, ConfigurationFilePrecedence) {
  struct Case {
    const char* name;
    const char* launcher;   // config/launcher.json, or nullptr
    const char* bootstrap;  // bootstrap.json, or nullptr
    std::string store;
  } cases[] = {
      {"neither", nullptr, nullptr, ""},
      {"bootstrap.json alone", nullptr, R"({"store":"b"})", "b"},
      {"launcher.json wins", R"({"Store":"a"})", R"({"store":"b"})", "a"},
      {"broken launcher.json still wins", "{not json", R"({"store":"b"})", ""},
      {"wrong type keeps other fields", R"({"store":1,"authUrl":"u"})", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes both files away, so that a nullptr in the next case means an absent file.
    fs::remove_all(root_);
    if (c.launcher) Write("config/launcher.json", c.launcher);
    if (c.bootstrap) Write("bootstrap.json", c.bootstrap);
    EXPECT_EQ(ReadConfig(root_.string()).store, c.store);
  }
  fs::remove_all(root_);
  // The store has the wrong type and stays empty, but the fields after it are still read, and
  // AUTHURL shows that keys match without regard to case.
  Write("bootstrap.json",
        R"({"store":1,"AUTHURL":"u","anchor":"a.kvtm","authAccount":"acc.json","offlineOK":true})");
  const Config cfg = ReadConfig(root_.string());
  EXPECT_TRUE(cfg.offline_ok);
  EXPECT_EQ(cfg.auth_url, "u");
  EXPECT_EQ(cfg.anchor, "a.kvtm");
  EXPECT_EQ(cfg.auth_account, "acc.json");
  // A cap is text or a number of bytes per second; another type is not set.
  const struct {
    const char* json;
    // What ReadConfig should keep, as text. A number is turned into text, which gives 1.5e6 the
    // form "1500000.0". Whether the text is a valid rate is checked later, in set-up, as the "2
    // MB" case above shows.
    std::string limit_rate;
  } rates[] = {
      {R"({"limitRate":"2M"})", "2M"},
      {R"({"LIMITRATE":"500k"})", "500k"},
      {R"({"limitRate":2097152})", "2097152"},
      {R"({"limitRate":1.5e6})", "1500000.0"},
      {R"({"limitRate":true})", ""},
      {R"({"limitRate":null})", ""},
  };
  for (const auto& r : rates) {
    SCOPED_TRACE(r.json);
    fs::remove_all(root_);
    Write("bootstrap.json", r.json);
    EXPECT_EQ(ReadConfig(root_.string()).limit_rate, r.limit_rate);
  }
  // The first text that is not empty wins. Empty stands for not given, which is why "-store="
  // gives way to the configured store.
  EXPECT_EQ(Pick("flag", "config", "default"), "flag");
  EXPECT_EQ(Pick("", "config", "default"), "config");
  EXPECT_EQ(Pick("", "", "default"), "default");
}

}  // namespace
}  // namespace kvt::cli
