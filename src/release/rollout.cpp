/*
 * Converts a rollout between its body and a struct, places installs in buckets, and converts
 * shares between parts per million and percent text. ParseRollout and Bytes must handle the fields
 * in the same order, since the body has no field tags. Share arithmetic uses integers, so nothing
 * is rounded.
 */
#include "release/rollout.h"

#include <string>

#include "base/format.h"
#include "crypto/sha256.h"
#include "release/body_reader.h"
#include "release/body_writer.h"
#include "release/role.h"

namespace kvt {

Result<Rollout> ParseRollout(std::string_view body) {
  BodyReader r(body);
  Rollout out;
  static_cast<Header&>(out) = r.ReadHeader(Role::kRollout);
  out.release = ReadFileRef(r);
  out.share = r.U32();
  out.fallback = ReadFileRef(r);
  // Judged only while the reader is ok, so a share from a body that failed to read is not
  // reported.
  if (r.ok() && out.share > kFullShare) {
    r.Record(SecErr(Failure::kBadFormat, "rollout share %d is above 1000000", out.share));
  }
  TRY(r.End());
  return out;
}

Result<std::string> Rollout::Bytes() const {
  BodyWriter w;
  w.WriteHeader(Role::kRollout, *this);
  WriteFileRef(w, release);
  w.U32(share);
  WriteFileRef(w, fallback);
  return std::move(w).Finish();
}

std::string RolloutPath(uint32_t engine_version) {
  return Sprintf("rollout/%d.kvtm", engine_version);
}

uint32_t RolloutBucket(std::string_view device_id, std::string_view channel,
                       uint32_t engine_version) {
  // Changing this text or the byte order below would move installs to other buckets in the middle
  // of a rollout.
  const std::string input = Sprintf("kvt-rollout\n%s\n%s\n%d", device_id, channel, engine_version);
  const Sha256Digest d = Sha256Sum(input);
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | d[i];
  return static_cast<uint32_t>(n % kFullShare);
}

std::string ShareText(uint32_t share) {
  // Parts per million are percent with four decimals.
  const uint32_t whole = share / 10'000;
  uint32_t frac = share % 10'000;
  if (frac == 0) return Sprintf("%d%%", whole);
  std::string digits = std::to_string(frac);
  // Restores the leading zeros: share 1 has frac 1, which becomes "0001" and prints as "0.0001%".
  digits.insert(0, 4 - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return Sprintf("%d.%s%%", whole, digits);
}

Result<uint32_t> ParseShare(std::string_view text) {
  const auto invalid = [&] {
    return Fail(Errorf("invalid share %q (want a percentage from 0%% to 100%%)", text));
  };
  std::string_view t = text;
  if (!t.empty() && t.back() == '%') t.remove_suffix(1);
  if (t.empty()) return invalid();
  uint64_t whole = 0;
  size_t i = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    whole = whole * 10 + static_cast<uint64_t>(t[i] - '0');
    // Stopping as soon as whole passes 100 keeps a long run of digits from overflowing.
    if (whole > 100) return invalid();
  }
  if (i == 0) return invalid();
  uint64_t frac = 0;
  int frac_digits = 0;
  if (i < t.size()) {
    if (t[i] != '.' || i + 1 == t.size()) return invalid();
    for (++i; i < t.size(); ++i) {
      // A fifth decimal is refused, even a zero, rather than rounded.
      if (t[i] < '0' || t[i] > '9' || frac_digits == 4) return invalid();
      frac = frac * 10 + static_cast<uint64_t>(t[i] - '0');
      ++frac_digits;
    }
  }
  // Scales to four decimals: "0.5" has frac 5 after one digit, which becomes 5000.
  for (; frac_digits < 4; ++frac_digits) frac *= 10;
  const uint64_t share = whole * 10'000 + frac;
  // Catches 100 with a fraction: "100.0001" passes the test on whole but gives 1,000,001.
  if (share > kFullShare) return invalid();
  return static_cast<uint32_t>(share);
}

}  // namespace kvt
