// The player group on Windows: a job object named per install. Its members
// come from the job's process id list, and each one's image from the
// process itself.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/player_group.h"
#include "platform/process.h"
#include "platform/windows/win32.h"

namespace kvt::platform {

GroupMembers ListPlayerGroup(std::string_view name, int64_t /*leader*/) {
  GroupMembers out;
  if (name.empty()) return out;
  win::Handle job(::OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, win::Widen(name).c_str()));
  if (!job.valid()) return out;
  // Room for this many ids at first; a job that holds more says how many.
  DWORD room = 64;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<unsigned char> buf(offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) +
                                   room * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
    const bool whole = ::QueryInformationJobObject(job.get(), JobObjectBasicProcessIdList, list,
                                                   static_cast<DWORD>(buf.size()), nullptr);
    if (!whole && ::GetLastError() != ERROR_MORE_DATA) break;
    if (!whole && list->NumberOfAssignedProcesses > room && attempt < 2) {
      room = list->NumberOfAssignedProcesses + 16;
      continue;
    }
    for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
      const auto pid = static_cast<uint32_t>(list->ProcessIdList[i]);
      out.listed.push_back({pid, ProcessImage(pid)});
    }
    out.live =
        std::max<int64_t>(list->NumberOfAssignedProcesses, static_cast<int64_t>(out.listed.size()));
    return out;
  }
  // No list to be had: the count alone still says whether the group lives.
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (::QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &accounting,
                                  sizeof accounting, nullptr)) {
    out.live = accounting.ActiveProcesses;
  }
  return out;
}

}  // namespace kvt::platform
