/*
 * Renders a StatusRecord as text: compact JSON for programs and one line for people. The JSON
 * drops optional members that are empty or unset, and neither function changes the record.
 */
#include "status/status_record.h"

#include "base/json_writer.h"

namespace kvt {

std::string StatusJSON(const StatusRecord& st) {
  JsonWriter w;
  w.BeginObject().Member("schema", st.schema).Member("pid", st.pid).Member("phase", st.phase);
  if (!st.message.empty()) w.Member("message", st.message);
  if (st.version != 0) w.Member("version", st.version);
  if (!st.build_id.empty()) w.Member("buildId", st.build_id);
  // Written even at zero, so a reader finds the progress members in every record.
  w.Member("filesDone", st.files_done)
      .Member("filesTotal", st.files_total)
      .Member("bytesDone", st.bytes_done)
      .Member("bytesTotal", st.bytes_total)
      .Member("bytesPerSec", st.bytes_per_sec)
      .Member("etaSeconds", st.eta_seconds);
  if (!st.error.empty()) w.Member("error", st.error);
  w.Member("exitCode", st.exit_code);
  if (st.player_pid != 0) w.Member("playerPid", st.player_pid);
  w.Member("updatedAt", st.updated_at);
  if (!st.error_kind.empty()) w.Member("errorKind", st.error_kind);
  // Tested for presence, not value: a player that exited with 0 still gives "playerExitCode":0,
  // and an unset optional gives no member.
  if (st.player_exit_code) w.Member("playerExitCode", *st.player_exit_code);
  // The run's exit code depends on run_ended alone, so a run that ends with 0 still writes
  // "runExitCode":0.
  if (st.run_ended) w.Member("runEnded", true).Member("runExitCode", st.run_exit_code);
  if (!st.channel.empty()) w.Member("channel", st.channel);
  if (!st.held_back.empty()) w.Member("heldBack", st.held_back);
  if (st.held_version != 0) w.Member("heldVersion", st.held_version);
  if (!st.rollout_share.empty()) w.Member("rolloutShare", st.rollout_share);
  if (!st.retry.empty()) w.Member("retry", st.retry);
  if (st.retry_attempt != 0) w.Member("retryAttempt", st.retry_attempt);
  if (st.retry_attempts != 0) w.Member("retryAttempts", st.retry_attempts);
  if (!st.retry_at.empty()) w.Member("retryAt", st.retry_at);
  if (!st.offline.empty()) w.Member("offline", st.offline);
  w.EndObject();
  return w.str();
}

std::string HumanLine(const StatusRecord& st) {
  std::string line = st.phase;
  if (!st.message.empty()) line += ": " + st.message;
  // With phase "failed", message "update" and error "disk full" the line is "failed: update ERROR
  // disk full".
  if (!st.error.empty()) line += " ERROR " + st.error;
  return line;
}

}  // namespace kvt
