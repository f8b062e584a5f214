#include "status/status_record.h"

#include "base/json_writer.h"

namespace kvt {

std::string StatusJSON(const StatusRecord& st) {
  JsonWriter w;
  w.BeginObject().Member("schema", st.Schema).Member("pid", st.PID).Member("phase", st.Phase);
  if (!st.Message.empty()) w.Member("message", st.Message);
  if (st.Version != 0) w.Member("version", st.Version);
  if (!st.BuildID.empty()) w.Member("buildId", st.BuildID);
  w.Member("filesDone", st.FilesDone)
      .Member("filesTotal", st.FilesTotal)
      .Member("bytesDone", st.BytesDone)
      .Member("bytesTotal", st.BytesTotal)
      .Member("bytesPerSec", st.BytesPerSec)
      .Member("etaSeconds", st.ETASeconds);
  if (!st.Error.empty()) w.Member("error", st.Error);
  w.Member("exitCode", st.ExitCode);
  if (st.PlayerPID != 0) w.Member("playerPid", st.PlayerPID);
  w.Member("updatedAt", st.UpdatedAt).EndObject();
  return w.str();
}

std::string HumanLine(const StatusRecord& st) {
  std::string line = st.Phase;
  if (!st.Message.empty()) line += ": " + st.Message;
  if (!st.Error.empty()) line += " ERROR " + st.Error;
  return line;
}

}  // namespace kvt
