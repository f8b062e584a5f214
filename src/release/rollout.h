// Rollout: the share of installs that take one release, for a release given
// to some installs first. It lives beside the release in the store, at
// rollout/<engine targets version>.kvtm (under the channel's prefix,
// channel.h), as an envelope of role 6 whose body is:
//
//   body header  14 bytes, role 6: this file's own Version and Expires
//   release      FileRef (40 bytes): the engine-targets file it governs
//   share        u32: installs that take it, in parts per million (at most
//                1,000,000)
//   fallback     FileRef (40 bytes): the engine-targets file that installs
//                outside the share keep; all zero when there is none
//
// It is signed by a threshold of the engine-targets keys (the signed message
// carries role 6, so no engine-targets signature counts for it and no
// rollout signature for engine targets). A release is governed by a rollout
// only when its engine targets list the empty component kRolloutMarker:
// those are signed, so a store that withholds the rollout file cannot push
// a client past its share, and a client that knows nothing of rollouts
// simply installs the release.
//
// Which installs are in the share is decided by RolloutBucket, a stable hash
// of the install's device id and the release, so an install gets the same
// answer on every run and raising the share only adds installs.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/file_ref.h"
#include "release/header.h"

namespace kvt {

// The component whose presence in engine targets says that a rollout file
// governs the release. It has no files and no entry.
inline constexpr std::string_view kRolloutMarker = "kvt-rollout";

// A whole share: every install.
inline constexpr uint32_t kFullShare = 1'000'000;

// A rollout file is read with at most this many bytes.
inline constexpr int64_t kMaxRolloutFileSize = 16'384;

// The body is exactly this long.
inline constexpr size_t kRolloutBodySize = kBodyHeaderSize + kFileRefSize + 4 + kFileRefSize;

struct Rollout : Header {
  FileRef release;    // the engine-targets file this share is for
  uint32_t share = 0;  // parts per million of installs that take it
  FileRef fallback;   // length 0: none

  bool has_fallback() const { return fallback.length != 0; }
  // The body in the form ParseRollout reads.
  Result<std::string> Bytes() const;
  bool operator==(const Rollout&) const = default;
};

// Parses a rollout body: the reader's BadFormat errors (body_reader.h), and
// BadFormat "rollout share %d is above 1000000".
Result<Rollout> ParseRollout(std::string_view body);

// "rollout/<engine_version>.kvtm", relative to the channel's files.
std::string RolloutPath(uint32_t engine_version);

// The install's place among all installs for one release, from 0 to
// kFullShare - 1: the first eight bytes of SHA-256 over "kvt-rollout",
// the device id, the channel and the engine-targets version in decimal,
// separated by newlines, as a big-endian number modulo kFullShare. An
// install takes the release when its bucket is below the share.
uint32_t RolloutBucket(std::string_view device_id, std::string_view channel,
                       uint32_t engine_version);

// A share as people write it: "5%", "0.5%", "100%", "0%", at most four
// digits after the point, trailing zeros dropped.
std::string ShareText(uint32_t share);

// The reverse of ShareText: "5%", "0.25%", "100%" or a bare number of
// percent; errors "invalid share %q (want a percentage from 0% to 100%)".
Result<uint32_t> ParseShare(std::string_view text);

}  // namespace kvt
