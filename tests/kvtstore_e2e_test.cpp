// The built kvtstore binary, run as a release engineer would run it; its
// stores are checked with the bootstrapper's own trust refresh.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "publish/key_file.h"
#include "release/content_address.h"
#include "release/decode.h"
#include "release/key_id.h"
#include "testing/files.h"
#include "testing/kvtstore_fixture.h"
#include "testing/result.h"
#include "testing/run_binary.h"

namespace kvt {
namespace {

using std::filesystem::perms;
using test::BinaryPath;
using test::Ran;
using test::RunBinary;

// Drives the command line tool as a child process and judges it by exit code, printed text and the
// files it leaves. MakeStore lays down keys, a store and component folders, PublishArgs builds a
// publish command over them, and ExpectComponentMatches follows released files back to their
// sources. The state shared within a test is on disk: commands build on the keys and store that
// earlier ones wrote, and the trust state kept by Refresh carries over from call to call.
// Statement order in a test is therefore part of what it checks. Failure tests compare listings
// taken before and after a command.
class KvtstoreTest : public test::KvtstoreFixture {
 protected:
  // demo keys in keys/, a store in store/ and a player and bootstrapper
  // to publish.
  void MakeStore() {
    // The order matters: init reads the key files that demo-keys has just written.
    Ok({"demo-keys", "keys"});
    Ok({"init", "-store", "store", "-keys", "keys"});
    Write("player/bin/player.exe", "#!/bin/sh\necho player\n");
    // One repeated letter compresses well, so this file is expected to be kept deflated, while the
    // empty file below is expected to be kept as it is. Together they take both codecs through a
    // publish.
    Write("player/data/words.txt", std::string(20000, 'w'));
    Write("player/data/empty.bin", "");
    Write("boot/bootstrap.exe", "a bootstrapper");
  }
  // The extra flags go before the components, because an -entry belongs to the component just
  // ahead of it. A role flag in extra, such as -timestamp-keys, takes precedence over the key that
  // the -keys folder holds for that role.
  std::vector<std::string> PublishArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish", "-store", "store", "-keys", "keys"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const char* c : {"player-windows-amd64=player", "-entry", "bin/player.exe",
                          "bootstrap-windows-amd64=boot", "-entry", "bootstrap.exe"}) {
      args.push_back(c);
    }
    return args;
  }

  // Every file of the component matches its source folder, through its
  // object in the store.
  void ExpectComponentMatches(const Component& c, std::string_view folder) {
    SCOPED_TRACE(c.name);
    const auto source = Listing(folder);
    // Equal counts, with each path found in the source below, mean that neither side has a file
    // the other lacks, as long as the component lists no path twice. The ASSERTs here leave this
    // helper but not the test that called it.
    ASSERT_EQ(c.files.size(), source.size());
    for (const EngineFile& f : c.files) {
      SCOPED_TRACE(f.path);
      ASSERT_TRUE(source.contains(f.path));
      const std::string data = platform::ReadFile(Path(std::string(folder) + "/" + f.path)).value();
      EXPECT_EQ(f.size, data.size());
      // Two hashes are in play: f.hash covers the file's own bytes, while f.object_hash covers the
      // bytes as stored, perhaps compressed, and also names the object in the store. For words.txt
      // the two differ.
      EXPECT_EQ(f.hash, Sha256Sum(data));
      const std::string object =
          platform::ReadFile(Path("store/" + ObjectPath(f.object_hash))).value();
      EXPECT_EQ(Sha256Sum(object), f.object_hash);
      EXPECT_EQ(object.size(), f.object_size);
      StringReader in(object);
      StringSink out;
      // The last argument is one more than the recorded size, so it is 1 and not 0 for the empty
      // file. The exact length is settled by the comparison with data that follows.
      ASSERT_TRUE(Decode(f.codec, in, out, f.size + 1).has_value());
      EXPECT_EQ(out.data(), data);
    }
  }
};

// Walks one store through its life while the same state folder follows along. Engine versions go
// 1, 2, 3 with the three publishes; the timestamp reaches 4, since the separate timestamp command
// also counts; the root goes from 1 to 3 through two rotations.
TEST_F(KvtstoreTest, StoreMadeOnlyWithTheToolPassesTheRefresh) {
  MakeStore();
  Ok(PublishArgs({"-build-id", "b-100", "-channel", "beta"}));
  // The first call starts the state folder; later calls with the same folder must accept each new
  // release on top of what was trusted before.
  Trusted t = Refresh("store", "state").value();
  EXPECT_EQ(t.engine.version, 1u);
  EXPECT_EQ(t.engine.build_id, "b-100");
  EXPECT_EQ(t.engine.channel, "beta");
  // ASSERT, not EXPECT, because the lines below follow pointers into these components.
  ASSERT_EQ(t.engine.components.size(), 2u);
  const Component* player = t.engine.FindComponent("player-windows-amd64");
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->entry, "bin/player.exe");
  EXPECT_TRUE(player->Find("bin/player.exe")->exec);
  EXPECT_FALSE(player->Find("data/words.txt")->exec);
  EXPECT_EQ(player->Find("data/words.txt")->codec, kCodecDeflate);
  EXPECT_EQ(player->Find("data/empty.bin")->codec, kCodecStored);
  ExpectComponentMatches(*player, "player");
  ExpectComponentMatches(*t.engine.FindComponent("bootstrap-windows-amd64"), "boot");

  // A second release over the same trusted state.
  Write("player/data/words.txt", std::string(30000, 'v'));
  // Without -build-id the tool makes one from the engine version, so version 2 becomes build-2.
  Ok(PublishArgs());
  t = Refresh("store", "state").value();
  EXPECT_EQ(t.engine.version, 2u);
  EXPECT_EQ(t.engine.build_id, "build-2");
  EXPECT_EQ(t.timestamp.version, 2u);
  ExpectComponentMatches(*t.engine.FindComponent("player-windows-amd64"), "player");

  // New timestamp keys: until the timestamp is re-signed with them, clients
  // refuse it.
  Ok({"keygen", "-out", "new/timestamp.key"});
  // The new timestamp key is given as its .pub file: the root only lists it, and the signing is
  // done by keys/root.key. The 8 characters compared include the blank after v2, so a v20 would
  // not pass.
  EXPECT_EQ(Ok({"rotate-root", "-store", "store", "-sign", "keys/root.key", "-timestamp-keys",
                "new/timestamp.key.pub"})
                .substr(0, 8),
            "root v2 ");
  // The store still holds the timestamp signed with the old key, which root v2 no longer lists, so
  // no signature counts. The refused refresh must also leave the state folder usable, as the next
  // one continues from it.
  EXPECT_EQ(test::ErrorText(Refresh("store", "state")),
            "BadSignature: timestamp metadata has 0 valid timestamp signatures, threshold 1");
  // Renews the timestamp alone: its version goes from 2 to 3 while the engine version stays at 2.
  Ok({"timestamp", "-store", "store", "-timestamp-keys", "new/timestamp.key", "-expires", "48h"});
  t = Refresh("store", "state").value();
  EXPECT_EQ(t.root.version, 2u);
  EXPECT_EQ(t.timestamp.version, 3u);
  EXPECT_EQ(t.engine.version, 2u);

  // New root keys, signed by the old and the new root key.
  Ok({"keygen", "-out", "new/root.key"});
  // Root v3 needs the old key to satisfy root v2, which clients already trust, and the new key to
  // satisfy its own root role. Hence the two files, parted by a comma, after -sign.
  Ok({"rotate-root", "-store", "store", "-sign", "keys/root.key,new/root.key", "-root-keys",
      "new/root.key"});
  Write("boot/bootstrap.exe", "a newer bootstrapper");
  // The keys folder still holds the old timestamp key, which the current root does not list, so
  // the new one has to be named here.
  Ok(PublishArgs({"-timestamp-keys", "new/timestamp.key"}));
  t = Refresh("store", "state").value();
  EXPECT_EQ(t.root.version, 3u);
  EXPECT_EQ(t.engine.version, 3u);
  EXPECT_EQ(t.timestamp.version, 4u);
  ExpectComponentMatches(*t.engine.FindComponent("bootstrap-windows-amd64"), "boot");

  // A fresh install folder walks the whole chain from the anchor.
  EXPECT_EQ(Refresh("store", "fresh-state").value().engine, t.engine);
}

// Runs the failing commands one after another on a single store. Since none may change it, the
// listing taken once before the loop serves each case, and a case that did write would show up at
// its own name.
TEST_F(KvtstoreTest, BadInputLeavesTheStoreAsItWas) {
  MakeStore();
  Ok(PublishArgs());
  // A well-formed key that no root lists, for the cases where a signature comes from an outsider.
  Ok({"keygen", "-out", "other.key"});
  // Each of these folders holds one kind of refused name, so the expected message can name a
  // particular file.
  Write("unsafe/con.txt", "x");
  Write("device/aux .txt", "x");
  Write("superscript/bin/com\xc2\xb9.log", "x");
  // Needs a file system that tells case apart; otherwise the second write would land on the first
  // file and there would be no clash to report.
  Write("cased/A.txt", "x");
  Write("cased/a.txt", "y");
  // Computes a key's id in the hex form used by the tool's messages, so that expected errors can
  // name keys generated during this run. It accepts a private key file as well and takes the
  // public half from it.
  const auto id = [&](const std::string& key_file) {
    return Hex(KeyID(publish::ReadPublicKey(Path(key_file)).value()));
  };

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    // Code 1: the whole message after "kvtstore: "; code 2: a part of the
    // usage text.
    std::string error;
  } cases[] = {
      {"missing key file", PublishArgs({"-targets-keys", "nowhere.key"}), 1,
       "private key: open nowhere.key: no such file or directory"},
      {"a key of another role", PublishArgs({"-targets-keys", "keys/snapshot.key"}), 1,
       "key " + id("keys/snapshot.key") + " is not among the engine-targets keys of root v1"},
      {"a public key file to sign with", PublishArgs({"-timestamp-keys", "keys/timestamp.key.pub"}),
       1, "keys/timestamp.key.pub is a public key file; signing needs the private key file"},
      {"an unsafe path in a component folder",
       {"publish", "-store", "store", "-keys", "keys", "player-windows-amd64=unsafe"},
       1,
       "component player-windows-amd64: file \"con.txt\" has a path the bootstrapper refuses "
       "(reserved device "
       "name, forbidden character or trailing dot or blank)"},
      {"a name Windows takes for a device",
       {"publish", "-store", "store", "-keys", "keys", "player-windows-amd64=device"},
       1,
       "component player-windows-amd64: file \"aux .txt\" has a file name that Windows takes for "
       "the device AUX"},
      {"a device with a superscript digit",
       {"publish", "-store", "store", "-keys", "keys", "player-windows-amd64=superscript"},
       1,
       "component player-windows-amd64: file \"bin/com\xc2\xb9.log\" has a file name that Windows "
       "takes for the device COM\xc2\xb9"},
      {"paths that differ only in case",
       {"publish", "-store", "store", "-keys", "keys", "player-windows-amd64=cased"},
       1,
       "component player-windows-amd64: file \"a.txt\" differs from another file only in letter "
       "case"},
      {"a component name SafeName refuses",
       {"publish", "-store", "store", "-keys", "keys", "Player=player"},
       1,
       "component name \"Player\" is not allowed: use 1 to 64 of a-z, 0-9, \".\", \"-\" and \"_\", "
       "not starting "
       "with \".\""},
      {"an entry that is not a file",
       {"publish", "-store", "store", "-keys", "keys", "player-windows-amd64=player", "-entry",
        "nope.exe"},
       1,
       "component player-windows-amd64: entry \"nope.exe\" is not a file of player"},
      {"a component folder that does not exist",
       {"publish", "-store", "store", "-keys", "keys", "player-windows-amd64=missing"},
       1,
       "component player-windows-amd64: missing is not a folder"},
      {"no component",
       {"publish", "-store", "store", "-keys", "keys"},
       2,
       "want at least one component"},
      {"a bad expiry", PublishArgs({"-expires", "10x"}), 1,
       "-expires: expiry \"10x\": time: unknown unit \"x\" in duration \"10x\""},
      {"a root signed only by its new key",
       {"rotate-root", "-store", "store", "-sign", "other.key", "-root-keys", "other.key"},
       1,
       "root v1 requires 1 valid root signatures, but 0 usable root keys were given; with keys "
       "held apart, stage the change (-stage DIR) and add the others with kvtstore sign"},
      {"a root signed by a key of neither root",
       {"rotate-root", "-store", "store", "-sign", "keys/root.key,other.key"},
       1,
       "key " + id("other.key") + " is a root key of neither root v1 nor root v2"},
      {"a timestamp signed with the engine-targets key",
       {"timestamp", "-store", "store", "-timestamp-keys", "keys/targets.key"},
       1,
       "key " + id("keys/targets.key") + " is not among the timestamp keys of root v1"},
      {"init over an existing store",
       {"init", "-store", "store", "-keys", "keys"},
       1,
       "store already has root/1.kvtm; kvtstore rotate-root makes the next root"},
      {"an unknown flag",
       {"timestamp", "-store", "store", "-force"},
       2,
       "flag provided but not defined: -force"},
  };
  const auto before = Listing("store");
  // Two empty listings would compare equal, so without this check the loop could pass with no
  // store there.
  ASSERT_FALSE(before.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = Run(c.args);
    EXPECT_EQ(r.code, c.code);
    if (c.code == 1) {
      // Compares the whole of standard error, so a failing command may print its one message and
      // nothing more. Usage errors also print the usage text, so for them a part is enough.
      EXPECT_EQ(r.err, "kvtstore: " + c.error + "\n");
    } else {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    EXPECT_EQ(Listing("store"), before);
  }
  // An unchanged listing is not the only demand: the bootstrapper must still accept the store
  // after the failed commands.
  EXPECT_TRUE(Refresh("store", "state").has_value());
}

TEST_F(KvtstoreTest, KeygenWritesAPrivateFileAndPrintsOnlyThePublicKey) {
  const Ran r = Run({"keygen", "-out", "k/signer.key"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Masking with perms::all drops bits such as setuid and leaves the nine access bits, which must
  // be exactly 0600. Any group or other access fails the test.
  EXPECT_EQ(std::filesystem::status(Path("k/signer.key")).permissions() & perms::all,
            perms::owner_read | perms::owner_write);
  const std::string priv = platform::ReadFile(Path("k/signer.key")).value();
  const std::string pub = platform::ReadFile(Path("k/signer.key.pub")).value();
  // A key file is a header line followed by 64 hex digits, that is 32 bytes, so the digits start
  // right after the first newline.
  const std::string seed_hex = priv.substr(priv.find('\n') + 1, 64);
  const std::string pub_hex = pub.substr(pub.find('\n') + 1, 64);
  // The private half must reach neither output stream, as either may end up in a build log.
  EXPECT_EQ(r.out.find(seed_hex), std::string::npos);
  EXPECT_EQ(r.err.find(seed_hex), std::string::npos);
  // The label "public key: " is 12 characters long and the hex 64, so this pins the first 76
  // characters of the output.
  EXPECT_EQ(r.out.substr(0, 12 + 64), "public key: " + pub_hex);
  // The newlines on both sides make the key id a line of its own, with the exact 64 digits and
  // nothing after them.
  EXPECT_NE(r.out.find("\nkey id: " + Hex(KeyID(publish::ParseHex32(pub_hex).value())) + "\n"),
            std::string::npos);

  // A second keygen onto the same file fails and keeps the key.
  const Ran again = Run({"keygen", "-out", "k/signer.key"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "kvtstore: k/signer.key already exists; refusing to replace a key\n");
  EXPECT_EQ(platform::ReadFile(Path("k/signer.key")).value(), priv);
}

// A key file is created new, never through a link someone left in its
// place: a link that leads nowhere counts as a file already there, for the
// private key and for its .pub alike, however the key is made.
TEST_F(KvtstoreTest, KeyFilesAreNeverWrittenThroughALink) {
  // The second case blocks only the .pub name, although the private key's name is free. The third
  // expects the message about the existing file and not one about a passphrase. The last blocks
  // one of the several keys that demo-keys makes.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* link;  // made in the key file's place
  } cases[] = {
      {"keygen", {"keygen", "-out", "k/a.key"}, "k/a.key"},
      {"keygen, the public key", {"keygen", "-out", "k/b.key"}, "k/b.key.pub"},
      {"encrypted keygen", {"keygen", "-out", "k/c.key", "-encrypt"}, "k/c.key"},
      {"demo-keys", {"demo-keys", "d"}, "d/snapshot.key"},
  };
  std::filesystem::create_directories(Path("k"));
  std::filesystem::create_directories(Path("d"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = Path(std::string("elsewhere/") + c.name);
    // The folder has to exist: a write through the link could then succeed and create the target.
    // Without the folder such a write would fail anyway and the check on the target would prove
    // nothing.
    std::filesystem::create_directories(Path("elsewhere"));
    std::filesystem::create_symlink(target, Path(c.link));
    const Ran r = Run(c.args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.err, std::string("kvtstore: ") + c.link + " already exists; refusing to replace a key\n");
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  // A refused command may leave no half of its work: k/b.key must not remain when k/b.key.pub is
  // blocked, nor the other roles' keys in d. The dangling links themselves are not expected in
  // these lists.
  EXPECT_EQ(test::ListFiles(Path("k")), std::vector<std::string>{});
  EXPECT_EQ(test::ListFiles(Path("d")), std::vector<std::string>{});
}

// help names a command to describe; one that does not exist is a usage
// error, as the command itself would be.
TEST_F(KvtstoreTest, HelpOfAnUnknownCommandIsAUsageError) {
  // Help asked for by command goes to standard error, yet with exit code 0; the -h flag, tested
  // further down, prints to standard output.
  const Ran known = Run({"help", "keygen"});
  EXPECT_EQ(known.code, 0);
  EXPECT_NE(known.err.find("usage: kvtstore keygen -out FILE"), std::string::npos) << known.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help", "nosuch"}, std::vector<std::string>{"nosuch"}}) {
    // Both spellings must give the same message, followed by the general usage and not that of a
    // single command.
    const Ran r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(r.err.starts_with("kvtstore: unknown command \"nosuch\"\nusage: kvtstore COMMAND"))
        << r.err;
  }
  EXPECT_EQ(Run({"help"}).code, 0);
  // help takes at most one command name, so a second one is a usage error even though both exist.
  EXPECT_EQ(Run({"help", "keygen", "publish"}).code, 2);
}

TEST_F(KvtstoreTest, InspectAndExpiries) {
  MakeStore();
  // The clock is read on both sides of the publish, because a relative expiry counts from a moment
  // within the child's run that the test cannot know.
  const auto before = std::chrono::system_clock::now();
  // Covers both forms of expiry: @ gives an absolute Unix time, used for the engine targets and
  // the snapshot, and 720h counts from now, used for the timestamp alone.
  Ok(PublishArgs({"-expires", "@4000000000", "-timestamp-expires", "720h"}));
  const auto after = std::chrono::system_clock::now();

  // Called on the spot, this follows the chain from timestamp to snapshot to engine targets by the
  // paths recorded in each file, so no file name is assumed. It uses EXPECT because gtest's ASSERT
  // cannot leave a function that returns a value.
  const auto engine_ref = [&] {
    const auto ts = nlohmann::json::parse(Ok({"inspect", "store/timestamp.kvtm"}));
    EXPECT_EQ(ts["role"], "timestamp");
    const int64_t expires = ts["expiresUnix"];
    // Expiries are whole seconds, so the bounds are rounded down too. With before at 100.9 s and
    // after at 102.2 s, the expiry must lie from 100 to 102 plus 720 * 3600 = 2592000.
    const auto secs = [](auto t) {
      return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(expires, secs(before) + 720 * 3600);
    EXPECT_LE(expires, secs(after) + 720 * 3600);
    const auto snap = nlohmann::json::parse(
        Ok({"inspect", "store/" + ts["snapshot"]["path"].get<std::string>()}));
    EXPECT_EQ(snap["role"], "snapshot");
    // The same moment as @4000000000, written as a UTC date.
    EXPECT_EQ(snap["expires"], "2096-10-02T07:06:40Z");
    return snap["engineTargets"]["path"].get<std::string>();
  }();

  const auto engine = nlohmann::json::parse(Ok({"inspect", "store/" + engine_ref}));
  EXPECT_EQ(engine["role"], "engine-targets");
  EXPECT_EQ(engine["version"], 1);
  // Larger than 2147483647, so an expiry squeezed into a signed 32-bit number on the way would not
  // come back intact.
  EXPECT_EQ(engine["expiresUnix"], 4000000000);
  // Components keep the order of the command line: the player was given first, although bootstrap
  // would come first by name.
  EXPECT_EQ(engine["components"][0]["name"], "player-windows-amd64");
  EXPECT_EQ(engine["components"][0]["files"][0]["path"], "bin/player.exe");
  EXPECT_EQ(engine["components"][0]["files"][0]["exec"], true);

  const auto root = nlohmann::json::parse(Ok({"inspect", "store/root/1.kvtm"}));
  EXPECT_EQ(root["role"], "root");
  EXPECT_EQ(root["roles"]["engine-targets"]["threshold"], 1);
  // One key for each of the four roles: root, engine-targets, snapshot and timestamp.
  EXPECT_EQ(root["keys"].size(), 4u);
  // The first root is signed by the very root key it lists.
  EXPECT_EQ(root["signatures"][0]["keyId"], root["roles"]["root"]["keyIds"][0]);

  // A key file is not signed metadata, so inspect must stop at its first bytes and name the file
  // in the error.
  const Ran bad = Run({"inspect", "keys/root.key"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "kvtstore: keys/root.key: BadFormat: magic\n");
}

TEST_F(KvtstoreTest, UsageListsEveryCommand) {
  const Ran r = Run({"-h"});
  EXPECT_EQ(r.code, 0);
  for (const char* c :
       {"keygen", "demo-keys", "init", "publish", "rotate-root", "timestamp", "inspect"}) {
    // The newline and two blanks tie the match to the start of a line in the command list, and the
    // blank after the name ends the word. A flag such as -timestamp-keys therefore cannot stand in
    // for the timestamp command.
    EXPECT_NE(r.out.find(std::string("\n  ") + c + " "), std::string::npos) << c;
  }
  EXPECT_EQ(Run({}).code, 2);
  EXPECT_EQ(Run({"frobnicate"}).code, 2);
  // Asking for a command's help succeeds even though its required arguments are absent.
  EXPECT_EQ(Run({"publish", "-h"}).code, 0);
}

// Private keys encrypted with keygen -encrypt sign through every command
// with the right passphrase (KVTSTORE_PASSPHRASE here, as in automation);
// with a wrong one or none the command fails before writing anything.
TEST_F(KvtstoreTest, EncryptedKeysSignOnlyWithTheirPassphrase) {
  // Sets the passphrase for the one child process, so runs with different passphrases do not
  // affect each other.
  const auto run_with = [&](const std::vector<std::string>& args, const std::string& pass) {
    // An empty value counts as unset; standard input is the null device,
    // so there is no terminal to ask on either.
    return RunBinary(BinaryPath("kvtstore"), args, dir_.Path(),
                     {{"KVTSTORE_PASSPHRASE", pass}});
  };
  const std::string pass = "correct horse battery";
  Ok({"demo-keys", "keys"});
  for (const char* role : {"root", "timestamp"}) {
    const Ran r = run_with({"keygen", "-encrypt", "-out", std::string("enc/") + role + ".key"}, pass);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("(private, encrypted, mode 0600)"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(platform::ReadFile(Path("enc/root.key"))
                  .value()
                  .starts_with("kvtstore ed25519 private key, encrypted\n"));
  Write("player/bin/player.exe", "#!/bin/sh\necho player\n");

  // The two encrypted files replace the root and timestamp keys of the keys folder; the
  // engine-targets and snapshot keys still come from there in plain form.
  const std::vector<std::string> init = {"init", "-store", "store", "-keys", "keys",
                                         "-root-keys", "enc/root.key", "-timestamp-keys",
                                         "enc/timestamp.key"};
  // Of the store's encrypted keys this names only the timestamp's: publishing needs no root key.
  const std::vector<std::string> publish = {
      "publish", "-store", "store", "-keys", "keys", "-timestamp-keys", "enc/timestamp.key",
      "player-windows-amd64=player", "-entry", "bin/player.exe"};
  const std::vector<std::string> timestamp = {"timestamp", "-store", "store", "-timestamp-keys",
                                              "enc/timestamp.key"};
  // Runs a command with a wrong passphrase and with none. The file argument is the key the error
  // must name; the store listing must stay the same both times.
  const auto refused = [&](const std::vector<std::string>& args, const std::string& file) {
    struct Case {
      const char* name;
      // The wrong passphrase begins with the right one, so a tool that compared or kept only the
      // first part would be caught.
      std::string pass;
      std::string error;
    } const cases[] = {
        {"wrong passphrase", "correct horse battery staple",
         file + ": wrong passphrase (or damaged key file)"},
        {"no passphrase", "",
         file + " is encrypted and there is no terminal to ask for its passphrase; set "
                "KVTSTORE_PASSPHRASE"},
    };
    const auto before = Listing("store");
    for (const Case& c : cases) {
      SCOPED_TRACE(args[0] + " with " + c.name);
      const Ran r = run_with(args, c.pass);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "kvtstore: " + c.error + "\n");
      EXPECT_EQ(Listing("store"), before);
    }
  };

  // Both keys of init are encrypted, but the error names the root key, the first one that cannot
  // be opened.
  refused(init, "enc/root.key");
  // Not even an empty store folder may be left, since the same init has to succeed right after
  // this.
  EXPECT_FALSE(std::filesystem::exists(Path("store")));
  const Ran initialised = run_with(init, pass);
  ASSERT_EQ(initialised.code, 0) << initialised.err;
  ASSERT_TRUE(std::filesystem::exists(Path("store/root/1.kvtm")));

  refused(publish, "enc/timestamp.key");
  const Ran published = run_with(publish, pass);
  ASSERT_EQ(published.code, 0) << published.err;
  // Still version 1: the two refused publishes before it used up no version number.
  EXPECT_EQ(Refresh("store", "state").value().engine.version, 1u);

  refused(timestamp, "enc/timestamp.key");
  const Ran stamped = run_with(timestamp, pass);
  ASSERT_EQ(stamped.code, 0) << stamped.err;
  // The publish made timestamp version 1 and this renewal version 2, again with nothing counted
  // for the refused runs.
  EXPECT_EQ(Refresh("store", "state").value().timestamp.version, 2u);
}

// Keys no store may trust or sign with: a small-order public key (it
// verifies signatures made without any private key), and a private key
// file that other users can read.
TEST_F(KvtstoreTest, UnsafeKeysAreRefusedBeforeAnythingIsWritten) {
  Ok({"demo-keys", "keys"});
  Ok({"keygen", "-out", "open/root.key"});
  // Replaces the mode keygen gave the file with 0644, the value the expected message quotes.
  std::filesystem::permissions(Path("open/root.key"),
                                   perms::owner_read | perms::owner_write | perms::group_read |
                                       perms::others_read);
  // An order-8 point of the curve; see crypto/ed25519_test.cpp.
  const std::string small = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
  // The first case hands the public key over as bare hex where a file name could stand, and the
  // message repeats it in full. The second leaves the key's content alone and differs only in the
  // file's mode.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  } const cases[] = {
      {"small-order timestamp key",
       {"init", "-store", "store", "-keys", "keys", "-timestamp-keys", small},
       "key " + small +
           ": not a usable Ed25519 public key (small-order or not a canonical curve point)"},
      {"root key readable by others",
       {"init", "-store", "store", "-keys", "keys", "-root-keys", "open/root.key"},
       "open/root.key is readable by other users (mode 0644); run chmod 600 open/root.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kvtstore: " + c.error + "\n");
    // No store exists before either case, so its absence afterwards shows that the keys are
    // checked before init creates anything.
    EXPECT_FALSE(std::filesystem::exists(Path("store")));
  }
}

}  // namespace
}  // namespace kvt
