// Spawn on Windows: CreateProcessW with
// - the command line quoted so that the usual parsing gives back exactly
//   the arguments (command_line.h);
// - a program path or working folder past MAX_PATH (a deep install folder)
//   by its short name, as CreateProcessW takes no longer one;
// - a UTF-16 environment block built from the request, plus SYSTEMROOT from
//   our own environment when the request lacks it (without it many programs
//   fail to load their DLLs or to use sockets);
// - standard input, output and error on the NUL device, and no other handle
//   inherited: the handle list attribute names the one NUL handle, so any
//   inheritable handle that another thread of ours opens meanwhile stays
//   ours;
// - no creation flags beyond the two that describe what is passed (a wide
//   environment and the extended start-up information): the player shares
//   our console and process group;
// - with a group asked for, the child started suspended, put into the named
//   job object and then let run, so that nothing it starts can escape the
//   job by starting before it joined. When we run in a job ourselves, the
//   child is started with CREATE_BREAKAWAY_FROM_JOB, so that it does not end
//   with that job; a job that refuses breakaway (ERROR_ACCESS_DENIED) keeps
//   it, and the player's job is then nested in ours.
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/spawn.h"
#include "platform/windows/child_process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The job object called name, created when missing. A new one lets the
// processes in it break away from it when they ask to (a player that opens
// a browser in a job of its own) and has no other limits: in particular it
// does not end its processes when the last handle to it is closed, so the
// player outlives us. Invalid when the system refuses it.
win::Handle PlayerJob(const std::string& name) {
  win::Handle job(::CreateJobObjectW(nullptr, win::Widen(name).c_str()));
  if (!job.valid() || ::GetLastError() == ERROR_ALREADY_EXISTS) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  // Without it the job still holds the player; only breakaway is refused.
  (void)::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits);
  return job;
}

bool InAJob() {
  BOOL in_job = FALSE;
  return ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job) && in_job;
}

}  // namespace

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      handle_(std::exchange(other.handle_, -1)),
      owned_(std::exchange(other.owned_, false)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, 0);
    handle_ = std::exchange(other.handle_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

Process::~Process() { Release(); }

Result<int> Process::Wait() {
  if (!owned_ || handle_ == -1) return Fail(Sprintf("wait for process %d: already released", pid_));
  if (::WaitForSingleObject(H(handle_), INFINITE) != WAIT_OBJECT_0) {
    return Fail(win::WinError("wait for process", std::to_string(pid_), ::GetLastError()));
  }
  DWORD code = 0;
  const bool got = ::GetExitCodeProcess(H(handle_), &code);
  const DWORD err = ::GetLastError();
  Release();
  if (!got) return Fail(win::WinError("wait for process", std::to_string(pid_), err));
  return static_cast<int>(code);
}

void Process::Release() {
  if (!owned_) return;
  owned_ = false;
  if (handle_ != -1) ::CloseHandle(H(std::exchange(handle_, -1)));
}

Result<Process> Spawn(const SpawnRequest& req) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul.valid()) return Fail(win::WinError("open", "NUL", ::GetLastError()));

  win::InheritList inherit({nul.get()});
  if (inherit.get() == nullptr) return Fail(win::WinError("start", req.program, ::GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = nul.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = inherit.get();

  // CreateProcessW may write into the command line, so it gets its own.
  TRY_ASSIGN(win::StartPaths paths, win::StartPathsFor(req.program, req.args, req.dir));
  std::wstring env = win::EnvironmentBlock(req.env);

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  win::Handle job;
  if (!req.group.empty()) job = PlayerJob(req.group);
  if (job.valid()) {
    flags |= CREATE_SUSPENDED;
    if (InAJob()) flags |= CREATE_BREAKAWAY_FROM_JOB;
  }
  PROCESS_INFORMATION pi{};
  const auto create = [&] {
    std::wstring command_line = paths.command_line;
    return ::CreateProcessW(paths.application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                            flags, env.data(), paths.dir.empty() ? nullptr : paths.dir.c_str(),
                            &si.StartupInfo, &pi);
  };
  bool started = create();
  if (!started && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0 &&
      ::GetLastError() == ERROR_ACCESS_DENIED) {
    flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    started = create();
  }
  if (!started) return Fail(win::StartError(req.program, paths, ::GetLastError()));
  win::Handle thread(pi.hThread);
  if ((flags & CREATE_SUSPENDED) != 0) {
    // A player outside the job still runs; the other signs of a running
    // player find it.
    (void)::AssignProcessToJobObject(job.get(), pi.hProcess);
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const DWORD err = ::GetLastError();
      ::TerminateProcess(pi.hProcess, 1);
      ::CloseHandle(pi.hProcess);
      return Fail(win::WinError("start", req.program, err));
    }
  }
  return Process(static_cast<int>(pi.dwProcessId), reinterpret_cast<intptr_t>(pi.hProcess));
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    out.push_back(win::Narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

// Windows keeps one variable per name whatever its letter case ("Path" and
// "PATH" are the same), comparing as the system does for its own names.
bool SameEnvName(std::string_view a, std::string_view b) {
  const std::wstring wa = win::Widen(a), wb = win::Widen(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace kvt::platform
