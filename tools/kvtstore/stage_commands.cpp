#include "base/format.h"
#include "command.h"
#include "commands.h"
#include "publish/stage.h"

namespace kvt::kvtstore {

using namespace kvt::publish;

int RunSign(const Command& c, Args args) {
  FlagSet fs;
  std::string stage, key_list;
  fs.String("stage", &stage, "the stage folder (made by publish, timestamp or rotate-root -stage)");
  fs.String("key", &key_list,
            "comma-separated private key files to sign with; without it, only shows what the "
            "stage still needs");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (stage.empty() || !rest.empty()) return UsageError(c, "want -stage DIR and no arguments");
  auto s = ReadStage(stage);
  if (!s) return Failed(s.error());
  if (key_list.empty()) {
    Print(stdout, DescribeStage(*s));
    return 0;
  }
  auto keys = PrivateKeys(key_list);
  if (!keys) return Failed(keys.error());
  auto lines = SignStaged(*s, *keys);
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
  fs.String("stage", &stage, "the stage folder, every file signed to its threshold");
  fs.String("store", &store, "the store folder to write into");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (stage.empty() || store.empty() || !rest.empty()) {
    return UsageError(c, "want -stage DIR, -store DIR and no arguments");
  }
  auto s = ReadStage(stage);
  if (!s) return Failed(s.error());
  auto done = CommitStaged(store, *s, NowSeconds());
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
