// The kinds of file an engine store holds, told apart by their paths, and
// how each is served: the Cache-Control header a bucket or CDN gives it.
// What never changes once written (named by its content, or a root) may be
// cached for a year; what moves (the timestamps, the rollout files, the
// patch indexes) only briefly, since its cache time is how late clients
// see a change. serving.md's Caching table documents the same values.
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace kvt::publish {

enum class StoreFileKind {
  kObject,      // objects/<hh>/<sha256>
  kPatch,       // patches/<hh>/<from>-<to>
  kPatchIndex,  // patches/index/<N>.json, of any channel
  kMeta,        // meta/<sha256>.kvtm
  kRollout,     // rollout/<N>.kvtm, of any channel
  kRoot,        // root/<N>.kvtm
  kTimestamp,   // timestamp.kvtm, of any channel
  kOther,       // not a store file: never copied to a server
};

// The kind of the store file rel (forward slashes, relative to the store).
// A channel's own files are those under channels/<name>/ (release/
// channel.h). Any path with a part that starts with a dot (the lock, the
// temporary files of a publisher at work) is kOther, as is anything else
// the publisher never writes.
StoreFileKind ClassifyStoreFile(std::string_view rel);

// The Cache-Control value of a file of kind (kOther: empty).
std::string_view CacheControl(StoreFileKind kind);

}  // namespace kvt::publish
