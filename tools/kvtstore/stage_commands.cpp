/*
 * Runs the commands that work on a stage folder: signing its files, committing it to a store and
 * discarding it. Signing writes the stage back each time, so holders of different keys can take
 * turns until every threshold is met. Committing settles the channel first, writes the change
 * through that channel's view of the store, and removes the stage only once the commit has
 * succeeded. A push, if asked for, comes last. Output is mostly gathered into one text and printed
 * at the end, while an error returns at once.
 */
#include <iostream>
#include <string>

#include "base/format.h"
#include "platform/secret_input.h"
#include "command.h"
#include "commands.h"
#include "push_flags.h"
#include "publish/channel_store.h"
#include "publish/folder_store.h"
#include "publish/stage.h"
#include "release/channel.h"
#include "release/engine.h"

namespace kvt::kvtstore {

using namespace kvt::publish;

namespace {

// -allow-version and -allow-expiry of sign and commit.
void DefinePolicyFlags(FlagSet& fs, SignPolicy& policy) {
  fs.Bool("allow-version", &policy.allow_version,
          "accept a version more than one above the store's current one, or one this stage "
          "cannot confirm");
  // In days these lifetimes are 365 for root, 90 for engine targets and snapshot, and 7 for the
  // timestamp.
  fs.Bool("allow-expiry", &policy.allow_expiry,
          "accept an expiry beyond the role's usual lifetime (root 8760h, engine targets and "
          "snapshot 2160h, timestamp 168h)");
}

// Shows each file before it is signed; on a terminal, asks first.
SignReview ReviewOnTerminal(bool ask) {
  // ask is captured by value because the callback is used after this function has returned.
  return [ask](const std::string& line) {
    Print(stdout, "to sign: " + line + "\n");
    if (!ask) return true;
    Print(stdout, "sign it? [y/N] ");
    std::string answer;
    // End of input counts as a no, so a closed terminal never signs. An empty line or "Yes" is a
    // no as well.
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
  // Without keys the command only shows the stage: it returns before anything is signed or
  // written.
  if (key_list.empty()) {
    Print(stdout, DescribeStage(*s));
    return 0;
  }
  auto keys = PrivateKeys(key_list);
  if (!keys) return Failed(keys.error());
  policy.now = NowSeconds();
  // The question is asked only where input can be read from a terminal and -yes is absent; a
  // script signs without being asked, but the lines are still printed.
  auto lines = SignStaged(*s, *keys, policy, ReviewOnTerminal(!yes && platform::CanReadSecret()));
  if (!lines) return Failed(lines.error());
  // The folder is written only here, after SignStaged has succeeded, so a failure there leaves the
  // stage on disk as it was.
  if (auto st = WriteStage(stage, *s, true); !st) return Failed(st.error());
  std::string text;
  for (const std::string& line : *lines) text += line + "\n";
  text += DescribeStage(*s);
  // An error from StageComplete only drops the hint below; the signatures are already saved, so
  // the command still succeeds.
  auto complete = StageComplete(*s);
  if (complete && *complete) {
    text += Sprintf("complete: kvtstore commit -stage %s -store STORE writes it\n", stage);
  }
  Print(stdout, text);
  return 0;
}

namespace {

// Where a stage's change goes: the channel asked for or, for a staged
// release, the channel its engine targets carry, which a channel asked for
// must match; a new channel only for a release.
Result<std::string> StagedChannel(StoreWriter& store, const Staged& s, const std::string& asked) {
  // An empty result means the store's top level. A staged release for "beta" gives "beta" when no
  // channel was asked for, and is refused when "stable" was.
  std::string label = asked;
  if (s.kind == StageKind::kPublish && s.engine) {
    TRY_ASSIGN(const Engine e, ParseEngine(s.engine->body));
    if (!asked.empty() && asked != e.channel) {
      return Fail(Errorf("-channel %s: the staged release is for channel %q", asked, e.channel));
    }
    label = e.channel;
    TRY_ASSIGN(const std::string top, TopLevelChannel(store));
    // The top level has a channel name of its own, so a release carrying that name goes there and
    // not into a channel.
    if (label == top) return std::string();
  }
  if (label.empty()) return std::string();
  return ResolveChannel(store, label, s.kind == StageKind::kPublish);
}

}  // namespace

int RunCommit(const Command& c, Args args) {
  FlagSet fs;
  std::string stage, store;
  SignPolicy policy;
  fs.String("stage", &stage, "the stage folder, every file signed to its threshold");
  fs.String("store", &store, "the store folder to write into");
  std::string channel;
  fs.String("channel", &channel,
            "the channel it is for (default: a staged release's own channel, else the top "
            "level)");
  DefinePolicyFlags(fs, policy);
  PushFlags push;
  push.Define(fs, "push");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (stage.empty() || store.empty() || !rest.empty()) {
    return UsageError(c, "want -stage DIR, -store DIR and no arguments");
  }
  auto s = ReadStage(stage);
  if (!s) return Failed(s.error());
  policy.now = NowSeconds();
  FolderStore folder(store);
  // Settled before anything is written, so a channel that does not match leaves both store and
  // stage untouched.
  auto prefix = StagedChannel(folder, *s, channel);
  if (!prefix) return Failed(prefix.error());
  ChannelStore channel_store(folder, *prefix);
  // On failure the command returns before RemoveStage, so the stage is still there for another
  // try.
  auto done = CommitStaged(channel_store, *s, policy, SayWaitingForStore);
  if (!done) return Failed(done.error());
  std::string text;
  // A repeated commit does not stop here: it goes on to remove the stage left behind and to push
  // if asked.
  if (done->already) {
    text +=
        "the store already holds this change (a commit that stopped before removing the "
        "stage); nothing written\n";
  }
  // held is part of the sum, so the line also appears when nothing was taken because the store had
  // it all.
  if (done->objects_taken + done->patches_taken + done->held > 0) {
    text += Sprintf("took %d objects and %d patches from %s into the store", done->objects_taken,
                    done->patches_taken, s->pending);
    text += done->held > 0 ? Sprintf(" (%d the store held already)\n", done->held) : "\n";
  }
  // The written paths are relative to the channel; ChannelPath adds the prefix for display.
  for (const std::string& rel : done->written) {
    text += "wrote " + ChannelPath(*prefix, rel) + "\n";
  }
  // The change is already in the store by now, so a stage that cannot be removed earns a note and
  // not a failure.
  if (auto st = RemoveStage(stage); !st) {
    text += "note: the stage folder could not be removed: " + st.error().text() + "\n";
    text += "committed\n";
  } else {
    text += "committed; the stage folder is removed\n";
  }
  Print(stdout, text);
  // Passing true is right even for a commit that was already in: an earlier run may have stopped
  // before its push. The text above is printed first, so the commit is reported even if the upload
  // fails.
  return PushAfter(c, push, store, true);
}

int RunStage(const Command& c, Args args) {
  FlagSet fs;
  std::string discard;
  fs.String("discard", &discard,
            "the stage folder to remove, with the objects and patches waiting in it");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (discard.empty() || !rest.empty()) return UsageError(c, "want -discard DIR and no arguments");
  auto gone = DiscardStage(discard);
  if (!gone) return Failed(gone.error());
  std::string text = Sprintf(
      "discarded the stage in %s: %d staged files and %d objects and patches that "
      "waited for a commit removed; no store was changed\n",
      discard, gone->stage_files, gone->pending_files);
  // The stage's own files are gone either way; the folder itself stays when it holds something
  // else.
  if (!gone->folder_removed) text += Sprintf("%s holds other files and is kept\n", discard);
  Print(stdout, text);
  return 0;
}

}  // namespace kvt::kvtstore
