// RunAttached on Windows: CreateProcessW with inheritable copies of our three
// standard handles as the child's, and only those inherited; the child runs
// in our working folder and our console. While we wait, a console interrupt
// is the child's to handle: our handler swallows it here, so we stay to pass
// on the child's exit code. (Ignoring Ctrl+C with a null handler instead
// would be inherited by the child.)
//
// The child runs in a job of ours that ends it when the job's last handle
// closes: ours, which the system closes when we end, however we end. So a
// front end that ends the process it started (TerminateProcess) ends the
// run, as it would have without a restart. The job lets every process the
// child starts break away silently: the player it launches must outlive
// both of us, and stays in whatever job the front end put us in, as if it
// had been launched without a restart.
#include <memory>
#include <vector>

#include "platform/run_attached.h"
#include "platform/windows/child_process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

BOOL WINAPI LeaveInterruptToChild(DWORD type) {
  return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
}

// An inheritable duplicate of a standard handle, or the handle as it is when
// there is none (a program started without a console).
HANDLE InheritableCopy(DWORD which, std::vector<win::Handle>& owned) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return h;
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  owned.emplace_back(copy);
  return copy;
}

// A job that kills what it holds when its last handle closes, and takes in
// none of their children; none when the system refuses one.
win::Handle TyingJob() {
  win::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return win::Handle();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  // BREAKAWAY_OK besides the silent kind, so that a child which asks to
  // break away (CREATE_BREAKAWAY_FROM_JOB) is not refused either.
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                          JOB_OBJECT_LIMIT_BREAKAWAY_OK |
                                          JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info,
                                 sizeof info)) {
    return win::Handle();
  }
  return job;
}

}  // namespace

void EndWithStarter() {}

Result<int> RunAttached(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
  std::vector<win::Handle> owned;
  owned.reserve(3);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = InheritableCopy(STD_INPUT_HANDLE, owned);
  si.StartupInfo.hStdOutput = InheritableCopy(STD_OUTPUT_HANDLE, owned);
  si.StartupInfo.hStdError = InheritableCopy(STD_ERROR_HANDLE, owned);
  std::vector<HANDLE> inherited;
  for (const win::Handle& h : owned) inherited.push_back(h.get());

  // An empty handle list is refused; with nothing to pass, nothing is
  // inherited at all.
  std::unique_ptr<win::InheritList> list;
  if (!inherited.empty()) {
    list = std::make_unique<win::InheritList>(inherited);
    if (list->get() == nullptr) return Fail(win::WinError("start", program, ::GetLastError()));
    si.lpAttributeList = list->get();
  }

  // A bootstrapper in a deep install folder restarts by its short name.
  TRY_ASSIGN(win::StartPaths paths, win::StartPathsFor(program, args, ""));
  std::wstring block = win::EnvironmentBlock(env);
  PROCESS_INFORMATION pi{};
  const DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | (list != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (!::CreateProcessW(paths.application.c_str(), paths.command_line.data(), nullptr, nullptr,
                        list != nullptr ? TRUE : FALSE, flags, block.data(), nullptr,
                        &si.StartupInfo, &pi)) {
    return Fail(win::StartError(program, paths, ::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  win::Handle process(pi.hProcess);
  // Into the job as it starts. Not started suspended: were we ended before
  // resuming it, it would hang for good, where now it would at worst run
  // untied. Without the tie (a job of ours that forbids a second one, a
  // system before nested jobs) the child still does the run: a run untied
  // is better than none.
  win::Handle job = TyingJob();
  if (job.valid() && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  owned.clear();  // the child has its copies

  ::SetConsoleCtrlHandler(LeaveInterruptToChild, TRUE);
  const DWORD waited = ::WaitForSingleObject(process.get(), INFINITE);
  const DWORD wait_err = ::GetLastError();
  ::SetConsoleCtrlHandler(LeaveInterruptToChild, FALSE);
  if (waited != WAIT_OBJECT_0) {
    return Fail(win::WinError("wait for process", std::to_string(pi.dwProcessId), wait_err));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return Fail(win::WinError("wait for process", std::to_string(pi.dwProcessId), ::GetLastError()));
  }
  return static_cast<int>(code);
}

}  // namespace kvt::platform
