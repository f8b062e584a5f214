/*
 * Carries a staged change through its last two steps: adding signatures and writing it into the
 * store. RunSign reads the stage into memory, lets SignStaged add signatures with a review of each
 * file, and writes the stage back; RunCommit reads it, hands it to CommitStaged and then removes
 * the folder. Both take the time once from NowSeconds and put it, with the allow flags, into a
 * SignPolicy before the call.
 */
#include <iostream>
#include <string>

#include "base/format.h"
#include "platform/secret_input.h"
#include "command.h"
#include "commands.h"
#include "publish/stage.h"

namespace kvt::kvtstore {

using namespace kvt::publish;

namespace {

// -allow-version and -allow-expiry of sign and commit.
void DefinePolicyFlags(FlagSet& fs, SignPolicy& policy) {
  fs.Bool("allow-version", &policy.allow_version,
          "accept a version more than one above the store's current one, or one this stage "
          "cannot confirm");
  fs.Bool("allow-expiry", &policy.allow_expiry,
          "accept an expiry beyond the role's usual lifetime (root 8760h, engine targets and "
          "snapshot 2160h, timestamp 168h)");
}

// Shows each file before it is signed; on a terminal, asks first.
SignReview ReviewOnTerminal(bool ask) {
  // ask is captured by value because the returned function outlives this call. Without asking,
  // each file is still shown and then accepted. Only y, Y or yes agrees; an empty line, another
  // word or the end of input declines.
  return [ask](const std::string& line) {
    Print(stdout, "to sign: " + line + "\n");
    if (!ask) return true;
    Print(stdout, "sign it? [y/N] ");
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
  };
}

}  // namespace

int RunSign(const Command& c, Args args) {
  FlagSet fs;
  std::string stage, key_list;
  bool yes = false;
  SignPolicy policy;
  fs.String("stage", &stage, "the stage folder (made by publish, timestamp or rotate-root -stage)");
  fs.String("key", &key_list,
            "comma-separated private key files to sign with; without it, only shows what the "
            "stage holds and still needs");
  fs.Bool("yes", &yes, "on a terminal, sign without asking about each file");
  DefinePolicyFlags(fs, policy);
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (stage.empty() || !rest.empty()) return UsageError(c, "want -stage DIR and no arguments");
  auto s = ReadStage(stage);
  if (!s) return Failed(s.error());
  // Without keys this is a read-only look: it returns before any key file is read or the stage is
  // written.
  if (key_list.empty()) {
    Print(stdout, DescribeStage(*s));
    return 0;
  }
  auto keys = PrivateKeys(key_list);
  if (!keys) return Failed(keys.error());
  policy.now = NowSeconds();
  // Asks only when -yes is absent and CanReadSecret is true; otherwise the files are shown and
  // signed without a stop. The signatures go into the stage in memory, and an error returns before
  // WriteStage puts them on disk.
  auto lines = SignStaged(*s, *keys, policy, ReviewOnTerminal(!yes && platform::CanReadSecret()));
  if (!lines) return Failed(lines.error());
  if (auto st = WriteStage(stage, *s, true); !st) return Failed(st.error());
  std::string text;
  for (const std::string& line : *lines) text += line + "\n";
  text += DescribeStage(*s);
  auto complete = StageComplete(*s);
  if (complete && *complete) {
    text += Sprintf("complete: kvtstore commit -stage %s -store STORE writes it\n", stage);
  }
  Print(stdout, text);
  return 0;
}

int RunCommit(const Command& c, Args args) {
  FlagSet fs;
  std::string stage, store;
  SignPolicy policy;
  fs.String("stage", &stage, "the stage folder, every file signed to its threshold");
  fs.String("store", &store, "the store folder to write into");
  DefinePolicyFlags(fs, policy);
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (stage.empty() || store.empty() || !rest.empty()) {
    return UsageError(c, "want -stage DIR, -store DIR and no arguments");
  }
  auto s = ReadStage(stage);
  if (!s) return Failed(s.error());
  policy.now = NowSeconds();
  // An error returns before RemoveStage is reached, so the signed stage is kept for another try.
  auto done = CommitStaged(store, *s, policy, SayWaitingForStore);
  if (!done) return Failed(done.error());
  std::string text;
  for (const std::string& rel : done->written) text += "wrote " + rel + "\n";
  if (auto st = RemoveStage(stage); !st) {
    text += "note: the stage folder could not be removed: " + st.error().text() + "\n";
  }
  text += "committed; the stage folder is removed\n";
  Print(stdout, text);
  return 0;
}

}  // namespace kvt::kvtstore
