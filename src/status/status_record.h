// StatusRecord: what the bootstrapper is doing, as the status file, the JSON
// lines and the human lines tell it. Plain data; the Reporter owns the one
// live copy.
#pragma once

#include <cstdint>
#include <string>

namespace kvt {

struct StatusRecord {
  int64_t Schema = 0;  // format version; always 1 once written
  int64_t PID = 0;     // the bootstrapper's own process id
  std::string Phase;
  std::string Message;     // left out when empty
  uint32_t Version = 0;    // left out when zero
  std::string BuildID;     // left out when empty
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double BytesPerSec = 0;
  double ETASeconds = 0;
  std::string Error;       // left out when empty
  int64_t ExitCode = 0;
  int64_t PlayerPID = 0;   // left out when zero
  std::string UpdatedAt;   // RFC 3339 UTC with up to nine fractional digits
};

// The record as compact JSON, members in field order.
std::string StatusJSON(const StatusRecord& st);

// The human line of a forced write, without the newline:
// "phase[: message][ ERROR error]".
std::string HumanLine(const StatusRecord& st);

}  // namespace kvt
