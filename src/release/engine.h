// Engine: the body of an engine-targets file (role 5): every file of every
// component, pinned by size and SHA-256, and the stored object it comes
// from. Records are plain values, not changed after parsing, readable from
// any thread; pointers handed out by FindComponent and Find stay valid as
// long as the Engine (or Component) they came from.
//
// Body layout after the 14-byte header (role 5):
//   str BuildID, str Channel, u16 component count, then per component:
//     str Name, str Entry, u32 file count (at most 1,048,576), then per file:
//       str Path, u64 Size, h32 Hash, u8 Codec, u64 ObjectSize,
//       h32 ObjectHash, u8 Exec (bit 0)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "release/bytes32.h"
#include "release/header.h"

namespace kvt {

// How a stored object encodes its file.
inline constexpr uint8_t kCodecStored = 0;   // the object is the file's bytes
inline constexpr uint8_t kCodecDeflate = 1;  // raw DEFLATE (RFC 1951), no wrapper

inline constexpr uint32_t kMaxComponentFiles = 1'048'576;

struct EngineFile {
  std::string path;   // in the version folder, forward slashes; SafeRelPath
  uint64_t size = 0;  // of the installed file
  Bytes32 hash{};     // SHA-256 of the installed file
  uint8_t codec = kCodecStored;
  uint64_t object_size = 0;
  Bytes32 object_hash{};  // SHA-256 of the stored object; also its store name
  bool exec = false;      // bit 0 of the Exec byte; other bits are ignored

  bool operator==(const EngineFile&) const = default;
};

// A named set of files installed as a unit.
struct Component {
  std::string name;   // SafeName
  std::string entry;  // empty, or the path of one of files: the executable
  std::vector<EngineFile> files;

  // The first file whose path equals path byte for byte (case counts).
  const EngineFile* Find(std::string_view path) const;

  bool operator==(const Component&) const = default;
};

struct Engine : Header {
  std::string build_id;  // free text shown to the user and recorded on install
  std::string channel;   // free text, carried but not acted on
  std::vector<Component> components;

  // The first component whose name equals name byte for byte, or nullptr.
  const Component* FindComponent(std::string_view name) const;

  // The body in the form ParseEngine reads. Fails only when a field does not
  // fit its encoding (a text over 65,535 bytes, more than 65,535 components
  // or 1,048,576 files); the content rules are ParseEngine's to enforce.
  Result<std::string> Bytes() const;

  bool operator==(const Engine&) const = default;
};

// Parses an engine-targets body. Besides the reader's BadFormat errors
// (reader.h), each a BadFormat security error that ends the parse:
//   "too many files"           a file count above 1,048,576, before any file
//   "invalid file entry %q"    a path SafeRelPath refuses, a path repeated in
//                              its component ignoring case (LowerCase), or a
//                              codec above 1; the value is the path
//   "invalid component %q"     a name SafeName refuses, or an entry that is
//                              not the path of one of its files; the name
Result<Engine> ParseEngine(std::string_view body);

}  // namespace kvt
