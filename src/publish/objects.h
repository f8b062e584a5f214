// Component folders and file objects: what publish reads from disk and what
// it stores. A component folder is listed, checked and hashed in full before
// anything is written, so bad input never leaves a trace in the store; then
// each file becomes a content-addressed object, raw DEFLATE when that is
// smaller and the file's own bytes otherwise. The batch calls spread the
// files over a pool of worker threads of their own; their results do not
// depend on the number of workers. Call them from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publish/store_writer.h"
#include "release/bytes32.h"
#include "release/engine.h"

namespace kvt::publish {
class PublishProgress;
}

namespace kvt::publish {

// One component as given on the command line.
struct ComponentSource {
  std::string name;               // must satisfy SafeName
  std::string dir;                // the folder holding its files
  std::string entry;              // the executable's path within dir; may be empty
  std::vector<std::string> exec;  // more paths to mark executable
};

// A file of a component folder, checked and hashed.
struct SourceFile {
  std::string path;  // within the component, forward slashes
  std::string disk;  // where it is read from
  uint64_t size = 0;
  Bytes32 hash{};
  bool exec = false;  // executable on disk, the entry, or listed in exec
};

struct ScannedComponent {
  std::string name;
  std::string entry;
  std::vector<SourceFile> files;  // sorted by path
};

// Lists every file below src.dir and checks what the bootstrapper will
// check: the name (SafeName), each path (SafeRelPath, no name Windows
// takes for a device, unique ignoring letter case), that entry and exec
// name files of the folder. Hashes each file. Errors name the component
// and the offending path.
Result<ScannedComponent> ScanComponent(const ComponentSource& src);

struct ObjectCounts {
  int64_t written = 0;  // objects added to the store (on a count: that would be)
  int64_t present = 0;  // files whose object the store already had, or shared with an earlier
                        // file of the batch
};

// workers: threads that hash or store files side by side; 0 means one per
// core (std::thread::hardware_concurrency, at least 1).

// Whether a batch call stores what the store lacks or only counts it: a dry
// run makes and measures every object (and patch, patches.h) exactly as the
// real run does, asks the store the same questions, and writes nothing, so
// its counts are the real run's.
enum class StoreMode { kWrite, kCount };

// ScanComponent of every source, in order: every folder is listed and
// checked before any file is hashed. The first error stops the rest and is
// returned. progress (may be null) shows the "hash" phase.
Result<std::vector<ScannedComponent>> ScanComponents(const std::vector<ComponentSource>& sources,
                                                     PublishProgress* progress, int workers = 0);

// The two halves of ScanComponents, for a caller that changes files in
// between (signing them into copies, which then are what is hashed and
// stored): every folder listed and checked, each file's disk its own; then
// every file's size and hash read from its disk.
Result<std::vector<ScannedComponent>> ListComponents(const std::vector<ComponentSource>& sources);
Status HashComponents(std::vector<ScannedComponent>& comps, PublishProgress* progress,
                      int workers = 0);

// Makes sure the store holds the object of every file of comps and returns
// the components' signed entries, in the order of comps and of their files.
//
// An entry of previous (the current release, may be null) for the same size
// and hash is reused when its object is in the store, so an unchanged file
// is not read again. Files of the same content share one object. Whether
// DEFLATE pays is judged from samples of a large file before it is
// compressed whole; a file it does not shrink is stored as it is. An object
// already in the store is never rewritten; a new one is written to a local
// temporary file beside the store's objects (StoreWriter::LocalPath) and
// flushed, and all are taken into the store by one Put after every file was
// written and flushed. Fails, leaving no temporary file, when a file cannot
// be read or changed since it was scanned (the error names it); the first
// error stops the rest. progress (may be null) shows the "store" phase.
// With StoreMode::kCount nothing is written and counts tells what would
// be; the entries are the same.
Result<std::vector<Component>> PutObjects(StoreWriter& store,
                                          const std::vector<ScannedComponent>& comps,
                                          const Engine* previous, ObjectCounts& counts,
                                          PublishProgress* progress, int workers = 0,
                                          StoreMode mode = StoreMode::kWrite);

}  // namespace kvt::publish
