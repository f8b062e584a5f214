/*
 * Turns a launch attempt into JSON, keeps such text as the last launch, and reads back the two
 * fields that running-player detection needs. Writing takes finished text, so a caller can build
 * it once with LaunchRecordJSON and use it elsewhere too. The member names "pid" and "exe" must
 * stay the same in the writer and in ReadLastLaunch, or detection finds no record.
 */
#include "install/launch_record.h"

#include <chrono>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "platform/write_atomic.h"

namespace kvt {

std::string LaunchRecordJSON(const LaunchRecord& r) {
  JsonWriter w;
  w.BeginObject()
      .Member("time", r.time)
      .Member("version", r.version)
      .Member("buildId", r.build_id)
      .Member("exe", r.exe)
      .Key("args")
      .BeginArray();
  for (const std::string& a : r.args) w.String(a);
  w.EndArray()
      .Member("pid", r.pid)
      .Member("tokenSha256Prefix", r.token_sh_a256)
      .Member("tokenSource", r.token_source);
  if (!r.error.empty()) w.Member("error", r.error);
  w.EndObject();
  return w.str();
}

Status WriteLaunchRecord(const InstallLayout& layout, std::string_view json) {
  return platform::WriteAtomic(layout.LaunchRecordFile(), json);
}

// Every failure gives the same empty result, so a caller cannot tell a missing file from a damaged
// one.
std::optional<LastLaunch> ReadLastLaunch(const InstallLayout& layout) {
  const auto text = platform::ReadFile(layout.LaunchRecordFile());
  if (!text) return std::nullopt;
  const auto doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  LastLaunch last;
  // A pid of 0 is what a failed start records, so it names no process to look for.
  if (!ReadField(*doc, "pid", last.pid) || !ReadField(*doc, "exe", last.exe) || last.pid == 0) {
    return std::nullopt;
  }
  return last;
}

std::string LocalRFC3339(SystemTime t) {
  using std::chrono::floor;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Floor, not truncation: an instant before 1970 still gets a fraction in
  // [0, 1) after its whole second.
  const auto whole = floor<seconds>(t);
  // A quarter second before 1970 floors to -1, which leaves 750000000 nanoseconds; truncation
  // would give 0 and a negative rest.
  const int64_t unix_seconds = whole.time_since_epoch().count();
  const int64_t nanos = std::chrono::duration_cast<nanoseconds>(t - whole).count();
  // The offset is looked up for this instant, not for now, so a time from the other side of a
  // clock change keeps its own offset.
  return FormatRFC3339At(unix_seconds, nanos, true, platform::LocalOffsetSeconds(unix_seconds),
                         true);
}

}  // namespace kvt
