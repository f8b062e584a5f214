// Making a signed file from a checked object or patch: decoding it into a
// temporary file beside its destination while the decoded bytes are hashed,
// which takes the destination's name only when it matches the signed file
// hash and size. A file that does not match never reaches its destination
// name. ObjectFetcher builds on these.
#pragma once

#include <memory>
#include <string>

#include "base/byte_stream.h"
#include "base/error.h"
#include "base/slots.h"
#include "platform/file_system.h"
#include "release/engine.h"
#include "store/source.h"  // Progress

namespace kvt {

// Decodes the object file src into dst by f's codec, bounded to f.size + 1
// bytes. The result reaches dst (by rename from a temporary file beside it,
// TempPathBeside) only when its size and SHA-256 are the signed ones;
// otherwise the temporary file is deleted and the error is a HashMismatch
// security failure. Folders above
// dst are created. An Exec file is made executable. With flush the file is
// flushed to stable storage before the rename; without it the caller makes
// it durable later (assembling flushes the whole file system once, before
// its swap). progress, when set, is told the size of every read of src.
Status DecodeTo(platform::FileSystem& fs, const std::string& src, const std::string& dst,
                const EngineFile& f, bool flush = true, const Progress& progress = nullptr);

// Applies the binary patch file patch to the file base (the installed copy
// of an earlier version) into dst, by the same rules as DecodeTo: bounded to
// f.size + 1 bytes, and dst gets the result only when its size and SHA-256
// are the signed ones; otherwise the error is a HashMismatch security
// failure. A damaged patch, one for another base or one whose header does
// not promise the signed size fails with the patch reader's error; the
// header is checked before any buffer is taken. Neither patch nor base is
// changed. memory, when given, is the budget of bytes that applications
// running side by side share: the patch takes what its header says it
// needs (OpenedPatch::working_bytes) before it makes its first byte, and
// gives it back when done.
Status PatchTo(platform::FileSystem& fs, const std::string& patch, const std::string& base,
               const std::string& dst, const EngineFile& f, bool flush = true, Slots* memory = nullptr);

// The same two ways of making f's bytes for bytes that arrive rather than
// being read (ObjectIntake): a sink that decodes an object by f's codec, or
// applies a patch to the file base, writing at most f.size + 1 bytes to
// out. The patch application opens base at once, checks the header as soon
// as it is in, and takes its share of memory then (as PatchTo), holding it
// until the sink is destroyed.
std::unique_ptr<EndingSink> OpenDecoding(const EngineFile& f, ByteSink& out);
Result<std::unique_ptr<EndingSink>> OpenPatching(platform::FileSystem& fs, const std::string& base,
                                                 const EngineFile& f, ByteSink& out, Slots* memory);

}  // namespace kvt
