// kvtstore: the store publisher. Makes and maintains the signed engine store
// the bootstrapper installs from: keys, the trust anchor, releases, root key
// rotation, timestamp re-signing, signing staged metadata, uploading a store
// to a bucket, checking a store as clients see it, and a readable view of
// any metadata file. Each subcommand is one row of kCommands; main
// dispatches and maps the outcome to the exit code: 0 success, 1 failure,
// 2 usage error.
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "commands.h"
#include "platform/program_args.h"

namespace kvt::kvtstore {
namespace {

// Find searches this table by name and Usage lists it in the order written here, so a new command
// needs a row here and its runner declared in commands.h. The synopsis appears in the general
// usage, in a command's own usage and after a usage error, while the summary is printed only with
// the command's own usage. Nothing wraps these texts, so line breaks in a summary are placed by
// hand. "help" and "-h" are no rows: Main handles them before it calls Find, and a row with such a
// name would never be reached.
constexpr Command kCommands[] = {
    {"keygen", "-out FILE [-encrypt [-from FILE]]",
     "Creates a new Ed25519 key pair: FILE (private, mode 0600) and FILE.pub. With -encrypt the\n"
     "private key is encrypted under a passphrase (KVTSTORE_PASSPHRASE, or asked on the\n"
     "terminal); -from FILE writes an existing plain key out encrypted instead of a new one.",
     RunKeygen},
    {"demo-keys", "DIR",
     "Creates one key pair per role in DIR: root.key, timestamp.key, snapshot.key and targets.key.",
     RunDemoKeys},
    {"init", "-store DIR (-keys DIR | -<role>-keys LIST ...) [flags]",
     "Creates a store whose root/1.kvtm, the trust anchor, grants each role its keys. Private\n"
     "root key files given sign it; with -stage it is signed one key at a time instead.",
     RunInit},
    {"publish",
     "-store DIR [-keys DIR | -<role>-keys LIST ...] [flags] NAME=DIR [-entry PATH] [-exec LIST] "
     "...",
     "Publishes a release: every file of each component folder as an object, new engine targets,\n"
     "snapshot and timestamp. The timestamp is written last. Components of the current release\n"
     "that are not given are kept (-drop NAME leaves one out). With -stage the release goes to\n"
     "a stage folder, its objects and patches too, for kvtstore sign and commit, and the store\n"
     "is not changed; -dry-run writes nothing and counts what would be written. With\n"
     "-sign-windows CERT every .exe and .dll of the components given is Authenticode-signed\n"
     "(osslsigncode) into a copy first, and the signed copy is published.\n\n"
     "Each component is NAME=DIR followed by its own flags:\n"
     "  -entry PATH   the component's executable within DIR (marked executable)\n"
     "  -exec LIST    comma-separated paths within DIR to mark executable; files executable on\n"
     "                disk are marked anyway",
     RunPublish},
    {"rotate-root",
     "-store DIR (-sign LIST | -stage DIR) [-<role>-keys LIST] [-<role>-threshold N] [flags]",
     "Writes the next root, with new keys for the roles given, signed by -sign (a threshold of\n"
     "the old and of the new root keys), or stages it (-stage) for signing one key at a time.",
     RunRotateRoot},
    {"timestamp",
     "-store DIR [-channel C] (-keys DIR | -timestamp-keys LIST | -stage DIR) [-expires WHEN] "
     "[-push s3://BUCKET/PREFIX]",
     "Re-signs the current timestamp with the next version and a new expiry. Refused when the\n"
     "release it points at expires first: publish a new release then. With -push the store is\n"
     "uploaded to the bucket right after, so the renewal reaches clients (see kvtstore push).",
     RunTimestamp},
    {"sign", "-stage DIR [-key LIST]",
     "Adds a signature by each key to the staged files it may sign, in pinning order: the engine\n"
     "targets, then the snapshot (made once they are complete), then the timestamp; or a new\n"
     "root. Without -key, shows what each staged file still needs. Each person signs on their\n"
     "own machine and passes the folder on.",
     RunSign},
    {"commit", "-stage DIR -store DIR [-channel C] [-push s3://BUCKET/PREFIX]",
     "Checks the staged change against the store as it is now and writes it: the objects and\n"
     "patches waiting in the stage that the store does not hold yet, then the pinned files, the\n"
     "timestamp last. Refused until every file meets its threshold. Removes the stage.",
     RunCommit},
    {"stage", "-discard DIR",
     "Removes an abandoned stage: its staged files and the objects and patches waiting in it\n"
     "(DIR/pending). Only a folder that holds a stage is touched, and no store is: a stage\n"
     "changes its store only when committed.",
     RunStage},
    {"push",
     "-store DIR -to s3://BUCKET/PREFIX [-endpoint URL] [-region R] [-profile NAME] "
     "[-public-url URL] [-dry-run]",
     "Uploads the store to an S3-compatible bucket: objects and patches the bucket lacks, then\n"
     "metadata, new roots, and the timestamps last, so that clients see the old release or the\n"
     "new one at every moment. Then checks the bucket over its public URL as clients read it.\n"
     "Credentials come from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY or a profile of\n"
     "~/.aws/credentials. Nothing in the bucket is deleted.",
     RunPush},
    {"check",
     "-store DIR|URL [-mirror DIR|URL ...] -anchor FILE [-channel C ...] [-warn 72h] "
     "[-ca-file FILE] [-sample N | -objects=false]",
     "Checks a store as the bootstrapper sees it: the trust refresh from the anchor, then the\n"
     "size and SHA-256 of every object (and of the file it decodes to), and of every patch the\n"
     "release's patch index lists. Prints each role's version and expiry; fails (exit 1) on a\n"
     "refused refresh, a bad object, a bad patch or patch index, or a role that expires within\n"
     "-warn (such as 2d). -channel C checks channel C (the top level by default), and each\n"
     "further -channel in turn; a release in a staged rollout has its rollout file checked too.\n"
     "Each -mirror, another copy of the store, is checked in turn the same way, and a copy whose\n"
     "timestamp is behind another's is noted. -ca-file names a private CA of an HTTPS store.",
     RunCheck},
    {"inspect", "FILE", "Prints a .kvtm metadata file (rollout files too) as JSON.", RunInspect},
    {"rollout",
     "-store DIR [-channel C] (-share P | -halt | -renew) (-keys DIR | -targets-keys LIST) "
     "[-expires WHEN] [-push s3://BUCKET/PREFIX]",
     "Changes the staged rollout of a channel's current release (published with -rollout): the\n"
     "share of installs that take it (-share 25%), none more (-halt: installs that took it keep\n"
     "it; kvtstore revert moves them off), or the same share with a new expiry (-renew). Signs\n"
     "the next version of its rollout file with the engine-targets keys.",
     RunRollout},
    {"promote",
     "-store DIR -from A -to B [-version N] (-keys DIR | -<role>-keys LIST ...) [-rollout P] "
     "[flags]",
     "Publishes channel A's current release (or its release N) as channel B's next release:\n"
     "the same components and files, already in the store, under B's label, with patches\n"
     "from B's earlier releases. Makes channel B when the store has none.",
     RunPromote},
    {"revert", "-store DIR [-channel C] -to N (-keys DIR | -<role>-keys LIST ...) [flags]",
     "Publishes the channel's earlier release N again as its next version: the same components,\n"
     "files and build id, with patches from the current release. Clients move forward to it,\n"
     "so their rollback protection stays.",
     RunRevert},
};

// Builds the text anew from the table on each call and leaves the output stream to the caller:
// standard output when help was asked for, standard error after a mistake.
std::string Usage() {
  std::string text =
      "usage: kvtstore COMMAND [flags] [args]\n\n"
      "Makes and maintains a signed engine store in a folder, and uploads it to a bucket.\n\n"
      "commands:\n";
  for (const Command& c : kCommands) {
    const std::string name = c.name;
    // Pads the name to 13 columns so that the synopses line up: "init" gets 9 spaces and
    // "rotate-root" gets 2. A name of 13 characters or more gets a single space; without that case
    // the unsigned subtraction would wrap to a huge count for a longer name.
    text +=
        "  " + name + std::string(name.size() < 13 ? 13 - name.size() : 1, ' ') + c.synopsis + "\n";
  }
  text +=
      "\n'kvtstore COMMAND -h' describes a command's flags. Roles are root, timestamp, snapshot "
      "and targets\n"
      "(engine targets); LIST is comma-separated. WHEN (-expires) is a duration from now such as "
      "30d or\n"
      "720h (units d, h, m, s; a day is 24h), or @ and seconds since 1970. Private key files\n"
      "are 0600 and never printed.\n";
  return text;
}

// Matches the whole name, case included, so "pub" does not find publish. Since name is a
// string_view, the comparison is of characters and not of pointers. The result points into the
// static table and needs no freeing; a null pointer means there is no such command.
const Command* Find(std::string_view name) {
  for (const Command& c : kCommands) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Quotes the name as typed, so that an empty or oddly spaced argument can be seen, and puts the
// full command list after it. Both the help path and the normal path end here, so a mistyped name
// gets the same exit code either way.
int UnknownCommand(std::string_view name) {
  Print(stderr, Sprintf("kvtstore: unknown command %q\n", name) + Usage());
  return kExitUsage;
}

// Decides by the first argument alone, in this order: nothing given, a help flag, the word help,
// then a command of the table. The emptiness test has to come first because the tests after it
// read args[0]. Whatever a runner returns is passed on unchanged as the exit code.
int Main(Args args) {
  if (args.empty()) {
    Print(stderr, Usage());
    return kExitUsage;
  }
  // Only a help flag in first place is caught here; in "publish -h" the flag reaches the command's
  // own runner. Help that was asked for goes to standard output with code 0, while the same text
  // for an empty command line goes to standard error as a usage error.
  if (args[0] == "-h" || args[0] == "-help" || args[0] == "--help") {
    Print(stdout, Usage());
    return 0;
  }
  if (args[0] == "help") {
    if (args.size() == 1) {
      Print(stdout, Usage());
      return 0;
    }
    // "help COMMAND" is "COMMAND -h"; anything else is a mistyped name,
    // which a script must not take for success.
    const Command* c = Find(args[1]);
    // Tested before the argument count, so "help foo bar" reports foo as unknown and does not
    // complain about the extra word.
    if (c == nullptr) return UnknownCommand(args[1]);
    if (args.size() > 2) {
      Print(stderr, "kvtstore help: want one command\n" + Usage());
      return kExitUsage;
    }
    // Runs the command as if "-h" had been typed, so its flags are described by the code that
    // defines them. Args is only a view: the temporary vector lives until the call returns, which
    // is long enough as long as a runner does not keep the span.
    return c->run(*c, std::vector<std::string>{"-h"});
  }
  // The runner sees only what follows its name. With the command word alone that is an empty span,
  // and checking for required flags is left to the runner.
  if (const Command* c = Find(args[0])) return c->run(*c, args.subspan(1));
  return UnknownCommand(args[0]);
}

}  // namespace
}  // namespace kvt::kvtstore

int main(int argc, char** argv) {
  // This vector owns the strings that every Args span below it looks at, so it has to outlive the
  // call to Main. Main takes args[0] as the command word, so the list must start after the
  // program's own name.
  const std::vector<std::string> args = kvt::platform::ProgramArgs(argc, argv);
  return kvt::kvtstore::Main(args);
}
