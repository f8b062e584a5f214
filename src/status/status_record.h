// StatusRecord: what the bootstrapper is doing, as the status file, the JSON
// lines and the human lines tell it. Plain data; the Reporter owns the one
// live copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kvt {

struct StatusRecord {
  int64_t schema = 0;  // format version; always 1 once written
  int64_t pid = 0;     // the bootstrapper's own process id
  std::string phase;
  std::string message;     // left out when empty
  uint32_t version = 0;    // left out when zero
  std::string build_id;     // left out when empty
  int64_t files_done = 0;
  int64_t files_total = 0;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  double bytes_per_sec = 0;
  double eta_seconds = 0;
  std::string error;       // left out when empty
  int64_t exit_code = 0;
  int64_t player_pid = 0;   // left out when zero
  std::string updated_at;   // RFC 3339 UTC with up to nine fractional digits

  // Members for front ends that follow a run to its end, after the ones
  // above so that readers of those see the same bytes as before.
  std::string error_kind;                  // with error: ErrorKindName; left out when empty
  std::optional<int64_t> player_exit_code;  // when the run waited for the player
  bool run_ended = false;                  // the last write of the run; left out when false
  int64_t run_exit_code = 0;               // the process's exit code; written with run_ended

  // Live operations, after those: the release channel followed, and what
  // keeps the newest signed release from this install. Each is left out
  // when empty or zero.
  std::string channel;
  std::string held_back;      // "rollout" or "hold"
  uint32_t held_version = 0;  // the signed version not taken
  std::string rollout_share;  // with "rollout": the share that takes it, as ShareText writes it

  // A store request that failed for now and is about to be tried again, after
  // those: the line that tells it ("retrying in 2s (attempt 3 of 6): GET
  // ..."), the attempt to come, of how many, and when it begins (RFC 3339
  // UTC, as updated_at). Set by Reporter::Retry; cleared by the next phase, a
  // failure, or bytes that arrive once that attempt has begun. Each is left
  // out when empty or zero.
  std::string retry;
  int64_t retry_attempt = 0;
  int64_t retry_attempts = 0;
  std::string retry_at;

  // Last, a run that started the installed version without updating: the
  // errorKind of the update's failure that allowed it ("Network",
  // "Expired", "Certificate"). Kept through the launch to the run's last write; left out
  // when empty.
  std::string offline;
};

// The record as compact JSON, members in field order.
std::string StatusJSON(const StatusRecord& st);

// The human line of a forced write, without the newline:
// "phase[: message][ ERROR error]".
std::string HumanLine(const StatusRecord& st);

}  // namespace kvt
