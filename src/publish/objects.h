// Component folders and file objects: what publish reads from disk and what
// it stores. A component folder is listed, checked and hashed in full before
// anything is written, so bad input never leaves a trace in the store; then
// each file becomes a content-addressed object, raw DEFLATE when that is
// smaller and the file's own bytes otherwise. Single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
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
// check: the name (SafeName), each path (SafeRelPath, unique ignoring
// letter case), that entry and exec name files of the folder. Hashes each
// file. Errors name the component and the offending path.
Result<ScannedComponent> ScanComponent(const ComponentSource& src);

struct ObjectCounts {
  int64_t written = 0;  // objects added to the store
  int64_t present = 0;  // objects the store already had, left untouched
};

// Makes sure the store holds the object of f and returns f's signed entry.
// An entry of previous (the current release, may be null) for the same
// content is reused when its object is in the store, so an unchanged file
// is not compressed again. An object already in the store is never
// rewritten; a new one is written to a temporary file in the store, flushed
// and renamed into place. Fails when f changed since it was scanned.
Result<EngineFile> PutObject(std::string_view store, const SourceFile& f, const Engine* previous,
                             ObjectCounts& counts);

// ScanComponent of every source, in order. progress may be null.
Result<std::vector<ScannedComponent>> ScanComponents(const std::vector<ComponentSource>& sources,
                                                     PublishProgress* progress);

// PutObject of every file of every component; the components' entries in
// the order of comps. progress may be null.
Result<std::vector<Component>> PutObjects(std::string_view store,
                                          const std::vector<ScannedComponent>& comps,
                                          const Engine* previous, ObjectCounts& counts,
                                          PublishProgress* progress);

}  // namespace kvt::publish
