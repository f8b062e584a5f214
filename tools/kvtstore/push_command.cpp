// kvtstore push: a local store uploaded to a bucket in the order that keeps
// clients whole at every moment, then checked as clients read it.
#include "commands.h"
#include "push_flags.h"

namespace kvt::kvtstore {

int RunPush(const Command& c, Args args) {
  FlagSet fs;
  std::string store;
  bool dry_run = false;
  PushFlags push;
  fs.String("store", &store, "the store folder to upload");
  push.Define(fs, "to");
  fs.Bool("dry-run", &dry_run, "list the bucket and say what would be uploaded; upload nothing");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (store.empty() || !push.Wanted() || !rest.empty()) {
    return UsageError(c, "want -store DIR, -to s3://BUCKET/PREFIX and no arguments");
  }
  return push.Push(c, store, dry_run);
}

}  // namespace kvt::kvtstore
