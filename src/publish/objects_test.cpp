// The batch calls that scan and store a release's files on worker threads:
// the entries do not depend on the number of workers, whether compressing
// pays is judged right, changed or unreadable files stop the whole batch
// without a trace in the store, an unchanged release writes nothing, and
// the progress line is drawn and erased.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "publish/folder_store.h"
#include "publish/objects.h"
#include "publish/publish_progress.h"
#include "release/content_address.h"
#include "release/decode.h"
#include "testing/fifo.h"
#include "testing/files.h"
#include "testing/folder_fixture.h"
#include "testing/result.h"

namespace kvt::publish {
namespace {

namespace fs = std::filesystem;

std::string RandomBytesOf(size_t n) {
  std::string s(n, '\0');
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return s;
}

// Lines like a game's asset lists: DEFLATE shrinks them to about a third.
std::string TextOf(size_t n, int seed) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "asset " + std::to_string(seed * 100000 + i) + " texture mesh shader level " +
         Hex(Sha256Sum(std::to_string(seed) + ":" + std::to_string(i))).substr(0, 12) + "\n";
  }
  s.resize(n);
  return s;
}

constexpr size_t kMiB = 1 << 20;

class ObjectsTest : public test::FolderFixture {
 protected:
  // PutObjects into the store in folder.
  static Result<std::vector<Component>> PutObjects(const std::string& folder,
                                                   const std::vector<ScannedComponent>& comps,
                                                   const Engine* previous, ObjectCounts& counts,
                                                   PublishProgress* progress, int workers) {
    FolderStore store(folder);
    return publish::PutObjects(store, comps, previous, counts, progress, workers);
  }
  Result<std::vector<ScannedComponent>> Scan(std::string_view folder, int workers,
                                             PublishProgress* progress = nullptr) {
    return ScanComponents({ComponentSource{"player-windows-amd64", Path(folder), "", {}}},
                          progress, workers);
  }

  // The object of e in store, decoded.
  std::string Decoded(std::string_view store, const EngineFile& e) {
    const std::string object =
        platform::ReadFile(Path(std::string(store) + "/" + ObjectPath(e.object_hash))).value();
    EXPECT_EQ(Sha256Sum(object), e.object_hash) << e.path;
    EXPECT_EQ(object.size(), e.object_size) << e.path;
    StringReader in(object);
    StringSink out;
    EXPECT_TRUE(Decode(e.codec, in, out, e.size + 1).has_value()) << e.path;
    return out.data();
  }

  // Files below the store's objects folder: objects and leftovers alike.
  std::vector<std::string> StoreFiles(std::string_view store) {
    std::vector<std::string> out;
    for (const auto& [path, hash] : Listing(std::string(store) + "/objects")) out.push_back(path);
    return out;
  }
};

TEST_F(ObjectsTest, WorkersGiveTheEntriesOfOneWorker) {
  // Hundreds of files of every kind: compressible and not, empty, copies of
  // each other, and large ones judged from samples.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "data/%02d/f%03d", i % 7, i);
    switch (i % 5) {
      case 0: files[name] = TextOf(100 + i * 37, i); break;
      case 1: files[name] = RandomBytesOf(i * 13); break;
      case 2: files[name] = TextOf(5000, 1);  break;  // the same content many times
      case 3: files[name] = std::string(i, static_cast<char>(i)); break;
      case 4: files[name] = RandomBytesOf(40) + TextOf(20000, i); break;
    }
  }
  files["big/text.pak"] = TextOf(3 * kMiB + 123, 7);
  files["big/random.pak"] = RandomBytesOf(2 * kMiB + 5);
  // Random at the start only: the samples further in find the text.
  files["big/mostly-text.pak"] = RandomBytesOf(kMiB) + TextOf(5 * kMiB, 8);
  files["empty"] = "";
  for (const auto& [path, data] : files) Write("src/" + path, data);

  std::vector<std::vector<EngineFile>> got;
  std::vector<ObjectCounts> counts;
  for (const int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    const std::string store = "store-" + std::to_string(workers);
    const auto scanned = Scan("src", workers);
    ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
    ObjectCounts c;
    const auto comps = PutObjects(Path(store), *scanned, nullptr, c, nullptr, workers);
    ASSERT_TRUE(comps.has_value()) << comps.error().text();
    ASSERT_EQ(comps->size(), 1u);
    got.push_back(comps->front().files);
    counts.push_back(c);
    std::vector<std::string> paths;
    for (const EngineFile& e : comps->front().files) {
      paths.push_back(e.path);
      EXPECT_EQ(Decoded(store, e), files.at(e.path)) << e.path;
    }
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    EXPECT_EQ(paths.size(), files.size());
    for (const std::string& f : StoreFiles(store))
      EXPECT_EQ(f.find(".incoming"), std::string::npos) << "a temporary file stayed behind";
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(counts[1].written, counts[0].written);
  EXPECT_EQ(counts[1].present, counts[0].present);
  // Files of the same content share one object: written once, then present.
  EXPECT_EQ(counts[0].written + counts[0].present, static_cast<int64_t>(files.size()));
  EXPECT_EQ(static_cast<size_t>(counts[0].written), StoreFiles("store-1").size());

  std::map<std::string, uint8_t> codec;
  for (const EngineFile& e : got[0]) codec[e.path] = e.codec;
  EXPECT_EQ(codec["big/text.pak"], kCodecDeflate);
  EXPECT_EQ(codec["big/random.pak"], kCodecStored);
  EXPECT_EQ(codec["big/mostly-text.pak"], kCodecDeflate);
  EXPECT_EQ(codec["empty"], kCodecStored);
}

TEST_F(ObjectsTest, IncompressibleFilesAreStoredAsTheyAre) {
  const std::string random = RandomBytesOf(6 * kMiB);
  // A little text at its start: the samples further in decide.
  const std::string head_only = TextOf(16 * 1024, 3) + RandomBytesOf(7 * kMiB);
  Write("src/random.pak", random);
  Write("src/head-only.pak", head_only);
  const auto scanned = Scan("src", 2).value();
  ObjectCounts counts;
  const auto comps = PutObjects(Path("store"), scanned, nullptr, counts, nullptr, 2).value();
  std::set<std::string> objects;
  for (const EngineFile& e : comps[0].files) {
    SCOPED_TRACE(e.path);
    EXPECT_EQ(e.codec, kCodecStored);
    EXPECT_EQ(e.object_hash, e.hash);
    EXPECT_EQ(e.object_size, e.size);
    objects.insert(ObjectPath(e.object_hash).substr(std::string("objects/").size()));
  }
  EXPECT_EQ(Decoded("store", comps[0].files[0]), head_only);
  EXPECT_EQ(Decoded("store", comps[0].files[1]), random);
  // No compressed object was left beside them.
  const std::vector<std::string> files = StoreFiles("store");
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), objects);
  EXPECT_EQ(counts.written, 2);
}

TEST_F(ObjectsTest, AFileChangedAfterTheScanIsRefused) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"small, same size", TextOf(4096, 1), TextOf(4095, 1) + "!"},
      {"small, grown", RandomBytesOf(4096), RandomBytesOf(4097)},
      {"small, shrunk", TextOf(4096, 1), TextOf(4000, 1)},
      {"large compressible, tail", TextOf(3 * kMiB, 2), TextOf(3 * kMiB - 1, 2) + "!"},
      {"large random, tail", RandomBytesOf(3 * kMiB), RandomBytesOf(3 * kMiB)},
      {"large, shrunk below its head", TextOf(3 * kMiB, 2), TextOf(1000, 2)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = "src" + std::to_string(n), store = "store" + std::to_string(n);
    ++n;
    Write(src + "/same.txt", TextOf(10000, 9));
    Write(src + "/changes.pak", c.before);
    const auto scanned = Scan(src, 2).value();
    Write(src + "/changes.pak", c.after);
    ObjectCounts counts;
    const auto got = PutObjects(Path(store), scanned, nullptr, counts, nullptr, 2);
    EXPECT_EQ(test::ErrorText(got),
              Path(src + "/changes.pak") + " changed while it was being published");
    EXPECT_EQ(StoreFiles(store), std::vector<std::string>{}) << "nothing is left in the store";
  }
}

TEST_F(ObjectsTest, AnUnchangedReleaseWritesNothing) {
  for (int i = 0; i < 200; ++i) {
    Write("src/f" + std::to_string(i), i % 2 ? TextOf(3000, i) : RandomBytesOf(3000));
  }
  Write("src/copy-of-f2", platform::ReadFile(Path("src/f2")).value());
  const auto scanned = Scan("src", 2).value();
  ObjectCounts first;
  Engine previous;
  previous.components = PutObjects(Path("store"), scanned, nullptr, first, nullptr, 2).value();
  EXPECT_EQ(first.written, 200);
  EXPECT_EQ(first.present, 1);

  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  for (const std::string& f : StoreFiles("store"))
    fs::last_write_time(Path("store/objects/" + f), old_time);
  ObjectCounts again;
  const auto comps = PutObjects(Path("store"), Scan("src", 2).value(), &previous, again, nullptr, 2);
  ASSERT_TRUE(comps.has_value());
  EXPECT_EQ(comps->front().files, previous.components.front().files);
  EXPECT_EQ(again.written, 0);
  EXPECT_EQ(again.present, 201);
  for (const std::string& f : StoreFiles("store"))
    EXPECT_EQ(fs::last_write_time(Path("store/objects/" + f)), old_time) << f;

  // An entry whose object left the store is not reused: the object comes back.
  const EngineFile& gone = previous.components.front().files.front();
  fs::remove(Path("store/" + ObjectPath(gone.object_hash)));
  ObjectCounts third;
  const auto back = PutObjects(Path("store"), Scan("src", 2).value(), &previous, third, nullptr, 2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->front().files, previous.components.front().files);
  EXPECT_EQ(third.written, 1);
  EXPECT_EQ(Decoded("store", gone), platform::ReadFile(Path("src/" + gone.path)).value());
}

TEST_F(ObjectsTest, AFileThatCannotBeReadFailsTheWholeBatch) {
  for (int i = 0; i < 100; ++i) Write("src/f" + std::to_string(i + 100), TextOf(2000, i));
  // Scanning: a link that leads nowhere is listed but cannot be opened.
  fs::create_symlink(Path("nowhere"), Path("src/f150-link"));
  const auto scan = Scan("src", 4);
  EXPECT_TRUE(test::ErrorText(scan).starts_with("component player-windows-amd64: "));
  EXPECT_NE(test::ErrorText(scan).find(Path("src/f150-link")), std::string::npos)
      << test::ErrorText(scan);
  fs::remove(Path("src/f150-link"));

  // Storing: the file went away after the scan.
  const auto scanned = Scan("src", 4).value();
  fs::remove(Path("src/f160"));
  ObjectCounts counts;
  const auto got = PutObjects(Path("store"), scanned, nullptr, counts, nullptr, 4);
  EXPECT_NE(test::ErrorText(got).find(Path("src/f160")), std::string::npos)
      << test::ErrorText(got);
  EXPECT_EQ(StoreFiles("store"), std::vector<std::string>{}) << "no object, no temporary file";
}

// Whatever a component folder holds must be a regular file inside it, or a
// link to one: a link out of the folder would publish what was never meant
// for clients (the publisher's own keys), one to nowhere or to a special
// file cannot be read whole, and a FIFO would hang the scan. Each is
// refused by the listing, naming the file, before any file is read.
TEST_F(ObjectsTest, LinksOutOfTheFolderAndSpecialFilesAreRefused) {
  Write("keys/targets.key", "kvtstore ed25519 private key\n" + std::string(64, '1') + "\n");
  Write("outside.txt", "not for clients");
  const std::string key = fs::canonical(Path("keys/targets.key")).string();
  const std::string outside = fs::canonical(Path("outside.txt")).string();
  struct Case {
    const char* name;
    std::function<bool(const fs::path& at)> make;  // makes the entry "bad" at
    std::string error;                             // after "component player-windows-amd64: "
  } cases[] = {
      {"a link to a file outside", [&](const fs::path& at) {
         fs::create_symlink(outside, at);
         return true;
       }, "file \"sub/bad\" links outside the component folder (" + outside + ")"},
      {"a relative link to a key file outside", [&](const fs::path& at) {
         fs::create_symlink("../../keys/targets.key", at);
         return true;
       }, "file \"sub/bad\" links outside the component folder (" + key + ")"},
      {"a link to an endless device", [&](const fs::path& at) {
         fs::create_symlink("/dev/urandom", at);
         return true;
       }, "file \"sub/bad\" links outside the component folder (/dev/urandom)"},
      {"a link that leads nowhere", [&](const fs::path& at) {
         fs::create_symlink("nowhere", at);
         return true;
       }, "file \"sub/bad\" is a link that leads nowhere (%s)"},
      {"a FIFO", [&](const fs::path& at) { return test::MakeFifo(at); },
       "file \"sub/bad\" is a FIFO, not a regular file"},
      {"a link to a folder inside", [&](const fs::path& at) {
         fs::create_symlink("..", at);
         return true;
       }, "file \"sub/bad\" links to a folder, not a regular file (%s)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "src-" + std::to_string(n++);
    Write(folder + "/a.txt", "a good file");
    fs::create_directories(Path(folder + "/sub"));
    const fs::path at = Path(folder + "/sub/bad");
    ASSERT_TRUE(c.make(at));
    // Messages that name a path inside the folder name it as resolved.
    std::string error = c.error;
    if (const size_t hole = error.find("%s"); hole != std::string::npos) {
      const fs::path named = c.error.find("nowhere") != std::string::npos
                                 ? at
                                 : fs::canonical(at.parent_path() / fs::read_symlink(at));
      error.replace(hole, 2, named.string());
    }
    const auto scan = Scan(folder, 2);
    EXPECT_EQ(test::ErrorText(scan), "component player-windows-amd64: " + error);
  }
}

// A link to a file inside the component folder is published as the file it
// leads to.
TEST_F(ObjectsTest, ALinkInsideTheFolderIsPublishedAsItsFile) {
  Write("src/real/data.txt", TextOf(5000, 3));
  fs::create_symlink("real/data.txt", Path("src/alias.txt"));
  const auto scanned = Scan("src", 2);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
  ObjectCounts counts;
  const auto comps = PutObjects(Path("store"), *scanned, nullptr, counts, nullptr, 2);
  ASSERT_TRUE(comps.has_value()) << comps.error().text();
  const std::vector<EngineFile>& files = comps->front().files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "alias.txt");
  EXPECT_EQ(files[1].path, "real/data.txt");
  EXPECT_EQ(files[0].hash, files[1].hash);
  EXPECT_EQ(Decoded("store", files[0]), TextOf(5000, 3));
}

// A file that became a FIFO after the scan is refused when it is opened,
// rather than waited on.
TEST_F(ObjectsTest, AFileThatBecameAFifoIsRefusedAtOpening) {
  Write("src/a.txt", TextOf(3000, 1));
  Write("src/b.txt", TextOf(3000, 2));
  const auto scanned = Scan("src", 2);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().text();
  fs::remove(Path("src/b.txt"));
  ASSERT_TRUE(test::MakeFifo(Path("src/b.txt")));
  ObjectCounts counts;
  const auto got = PutObjects(Path("store"), *scanned, nullptr, counts, nullptr, 2);
  EXPECT_NE(test::ErrorText(got).find(Path("src/b.txt") + " is not a regular file"),
            std::string::npos)
      << test::ErrorText(got);
  EXPECT_EQ(StoreFiles("store"), std::vector<std::string>{}) << "no object, no temporary file";
}

TEST_F(ObjectsTest, ProgressShowsEachPhaseAndErasesIt) {
  for (int i = 0; i < 20; ++i) Write("src/f" + std::to_string(i), TextOf(1024, i));
  std::string drawn;
  PublishProgress progress([&](std::string_view text) { drawn += text; });
  const auto scanned = Scan("src", 4, &progress).value();
  ObjectCounts counts;
  ASSERT_TRUE(PutObjects(Path("store"), scanned, nullptr, counts, &progress, 4).has_value());
  // Each phase is drawn at its start; what follows within 250 ms may not be.
  const size_t hash = drawn.find("\rhash 0%  0/20 files  0.0/20.0 KiB");
  const size_t store = drawn.find("\rstore 0%  0/20 files  0.0/20.0 KiB");
  EXPECT_NE(hash, std::string::npos) << drawn;
  EXPECT_NE(store, std::string::npos) << drawn;
  EXPECT_LT(hash, store);
  // Erased at the end: blanks over the line, the cursor back at its start.
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back(), '\r');
  const size_t blank = drawn.rfind('\r', drawn.size() - 2);
  ASSERT_NE(blank, std::string::npos);
  const std::string last = drawn.substr(blank + 1, drawn.size() - blank - 2);
  EXPECT_FALSE(last.empty());
  EXPECT_EQ(last.find_first_not_of(' '), std::string::npos) << "not erased: " << last;
}

}  // namespace
}  // namespace kvt::publish
