// Decoding a stored file object back into the file the engine targets
// describe. Streams through fixed buffers: memory does not depend on the
// size of the object or of the file. A decoder belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/byte_stream.h"
#include "base/error.h"

namespace kvt {

// A reader of the decoded bytes of src: a raw DEFLATE decompressor
// (RFC 1951, no zlib or gzip wrapper) for kCodecDeflate, src itself for
// every other codec. It never owns or closes src, which must outlive it;
// destroying it releases the decompressor. Reads fail with a plain error
// when the compressed stream is damaged or ends before its final block, or
// with src's own error. Bytes after the final block are ignored.
std::unique_ptr<ByteReader> OpenDecoder(uint8_t codec, ByteReader& src);

// The push form of OpenDecoder, for bytes that arrive rather than being
// read: takes the object's bytes in order (Write) and writes their decoded
// form to out as it goes, at most limit bytes of it; past that it takes
// what comes without decoding it, as Decode stops at its limit. Write fails
// as the decoder's reads would on a damaged stream, or with out's error;
// Finish, told that the object has ended, fails as they would on a stream
// that ends before its final block (unless the limit was reached first).
// Bytes after the final block are ignored. Streams through one fixed
// buffer; belongs to one thread.
std::unique_ptr<EndingSink> OpenDecodeSink(uint8_t codec, ByteSink& out, uint64_t limit);

// Copies the decoded form of src into sink and returns how many bytes it
// copied. It stops without error after `limit` bytes, so a caller that
// passes the signed size plus one can tell an overlong stream by the count
// without decoding more than that. Errors are the decoder's or sink's.
Result<uint64_t> Decode(uint8_t codec, ByteReader& src, ByteSink& sink, uint64_t limit);

}  // namespace kvt
