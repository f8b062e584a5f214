// Binary patches: a file described as its differences from an earlier file
// (the base), so that an update downloads what changed inside a file rather
// than the whole file. A patch is a sequence of zstd frames, each producing
// one bounded piece of the new file from one bounded range of the base that
// the frame names; making and applying both stream, so memory does not grow
// with the size of either file.
//
// Nothing here decides whether a result may be trusted: a patch reader
// produces bytes, and its caller checks them against the signed size and
// hash exactly as it checks a decoded object, falling back to the whole
// object on any failure. The reader only makes sure that a damaged or
// hostile patch cannot make it read outside the base, use more memory than
// its fixed bounds, or loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/byte_stream.h"
#include "base/error.h"
#include "platform/file.h"

namespace kvt {

// Settings of MakePatch.
struct MakePatchOptions {
  // zstd compression level of the frames (1 to 22). Most of a patch is
  // long matches into the base, which every level finds through
  // long-distance matching; levels differ in how well they squeeze the new
  // bytes, and the optimal parsers (15 and above) index every piece's base
  // range at great cost. On an archive-like 64 MiB file with 2% of its
  // blocks rewritten (bench/patch_bench.cpp, two threads), level 12 made a
  // patch of 0.920% in 6 s, level 19 one of 0.902% in 70 s, level 9 one of
  // 0.924% in 3 s: 12 keeps a 2 GiB archive to minutes.
  int level = 12;
  // Pieces compressed side by side, each on its own thread with its own
  // compressor (each adds a compressor and a piece's buffers: two threads
  // at level 12 peaked at 166 MiB); 0 or 1 compresses on the calling
  // thread. Whole pieces run in parallel rather than zstd's own workers, so
  // that every frame is made as on one thread, against its whole base
  // range, and the patch is the same whatever the number of threads.
  int threads = 0;
  // Bytes of the new file per frame, 1 to 8 MiB (the reader's bound), and
  // bytes of the base each frame may refer to, up to 16 MiB. Smaller values
  // make worse patches; they let tests cross piece boundaries with little
  // data.
  uint32_t piece_size = 8u << 20;
  uint32_t base_window = 16u << 20;
};

// Told how many bytes of the new file have been turned into patch so far.
using PatchProgress = std::function<void(int64_t done, int64_t total)>;

// Writes to out a patch that turns base into target (both read from their
// start; neither is changed). Fails with the files' or the sink's errors.
// The caller decides whether the patch is worth keeping by its size.
Status MakePatch(platform::File& base, platform::File& target, ByteSink& out,
                 const MakePatchOptions& options = {}, const PatchProgress& progress = nullptr);

// A reader of the file that patch turns base into. It reads patch as a
// stream, and base at the offsets its frames name; it owns neither, and both
// must outlive it. Reads fail with a plain error starting "patch: " when the
// patch is damaged, is not a patch, or was made for a base of another size,
// and with patch's or base's own errors.
std::unique_ptr<ByteReader> OpenPatchReader(ByteReader& patch, platform::File& base);

// A patch reader whose header has been read and found to fit the files.
struct OpenedPatch {
  std::unique_ptr<ByteReader> reader;
  // The most memory the reader will hold at once: one base range and one
  // piece, each bounded by the format and by its file's size. None of it is
  // taken before the reader's first read, so that the caller can wait for
  // that much to be free.
  uint64_t working_bytes = 0;
};

// The same reader for a caller that knows what the patch must make: reads
// patch's header at once and fails ("patch: ...") unless it names base's
// actual size and exactly target_size bytes of output, before anything is
// read of the pieces or allocated for them. A hostile header cannot then
// make the reader take buffers for files larger than the real ones.
Result<OpenedPatch> OpenPatchFor(ByteReader& patch, platform::File& base, uint64_t target_size);

// The same application for a patch whose bytes arrive rather than being
// read (a download): takes them in order, in pieces of any size, and writes
// the new file to out one whole piece at a time as soon as the piece's
// frame is in. Fails as the reader does: on the header (checked as
// OpenPatchFor checks it, as soon as its bytes are in), on a damaged patch,
// and with out's error. Whatever the patch goes on to send after a failure
// fails the same way.
class PatchSink : public EndingSink {
 public:
  // Told, once the header is in and found to fit the files, the most memory
  // the application will hold (OpenedPatch::working_bytes), before any of
  // it is taken; its error ends the application. A caller that shares a
  // budget waits here for its share.
  using BeforeBuffers = std::function<Status(uint64_t working_bytes)>;

  // Finish: the patch has ended; fails unless it made the whole new file,
  // with "patch: truncated ..." where it stopped inside its header, a
  // record or a frame.
};
// base must outlive the sink; so must out.
std::unique_ptr<PatchSink> OpenPatchSink(platform::File& base, uint64_t target_size, ByteSink& out,
                                         PatchSink::BeforeBuffers before_buffers = nullptr);

}  // namespace kvt
