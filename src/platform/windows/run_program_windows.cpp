// RunProgram on Windows: CreateProcessW with an anonymous pipe as standard
// input that already holds the whole input, and one pipe for standard
// output and error, read until the child closes it. The handle list names
// exactly the two child ends, so nothing else of ours is inherited. A bare
// name is looked up with SearchPathW (".exe" added), the way a command is;
// CREATE_NO_WINDOW gives the child no console, so it cannot prompt there.
#include <algorithm>
#include <array>

#include "base/format.h"
#include "platform/environment.h"
#include "platform/run_program.h"
#include "platform/windows/child_process.h"
#include "platform/windows/win32.h"

namespace kvt::platform {
namespace {

bool HasFolder(const std::string& program) {
  return program.find_first_of("/\\:") != std::string::npos;
}

// The full path of a program named without a folder, or an error of the
// not-found kind.
Result<std::string> FindProgram(const std::string& program) {
  if (HasFolder(program)) return program;
  const std::wstring name = win::Widen(program);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::SearchPathW(nullptr, name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                  found.data(), nullptr);
    if (n == 0) return Fail(win::WinError("start", program, ::GetLastError()));
    if (n < found.size()) {
      found.resize(n);
      return win::Narrow(found);
    }
    found.resize(n);
  }
}

}  // namespace

Result<ProgramRun> RunProgram(const std::string& program, const std::vector<std::string>& args,
                              std::string_view input) {
  if (input.size() > kMaxProgramInput) {
    return Fail(Errorf("start %s: %d bytes of input, more than the %d it may be given", program,
                       input.size(), kMaxProgramInput));
  }
  TRY_ASSIGN(const std::string path, FindProgram(program));

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, &inheritable, kMaxProgramInput)) {
    return Fail(win::WinError("start", program, ::GetLastError()));
  }
  win::Handle child_in(in_read), our_in(in_write);
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 0)) {
    return Fail(win::WinError("start", program, ::GetLastError()));
  }
  win::Handle our_out(out_read), child_out(out_write);
  // Our ends stay ours.
  ::SetHandleInformation(our_in.get(), HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(our_out.get(), HANDLE_FLAG_INHERIT, 0);
  for (size_t done = 0; done < input.size();) {
    DWORD n = 0;
    if (!::WriteFile(our_in.get(), input.data() + done, static_cast<DWORD>(input.size() - done), &n,
                     nullptr)) {
      return Fail(win::WinError("start", program, ::GetLastError()));
    }
    done += n;
  }
  our_in.reset();

  win::InheritList inherit({child_in.get(), child_out.get()});
  if (inherit.get() == nullptr) return Fail(win::WinError("start", program, ::GetLastError()));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in.get();
  si.StartupInfo.hStdOutput = child_out.get();
  si.StartupInfo.hStdError = child_out.get();
  si.lpAttributeList = inherit.get();

  TRY_ASSIGN(win::StartPaths paths, win::StartPathsFor(path, args, ""));
  std::wstring env = win::EnvironmentBlock(CurrentEnvironment());
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(
          paths.application.c_str(), paths.command_line.data(), nullptr, nullptr, TRUE,
          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, env.data(),
          nullptr, &si.StartupInfo, &pi)) {
    return Fail(win::StartError(program, paths, ::GetLastError()));
  }
  win::Handle process(pi.hProcess), thread(pi.hThread);
  child_in.reset();
  child_out.reset();

  ProgramRun run;
  std::array<char, 4096> buf;
  DWORD read_error = 0;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(our_out.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_BROKEN_PIPE) read_error = err;
      break;
    }
    if (n == 0) break;
    const size_t room = kMaxProgramOutput - run.output.size();
    run.output.append(buf.data(), std::min(room, static_cast<size_t>(n)));
  }
  our_out.reset();
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return Fail(win::WinError("wait for", program, ::GetLastError()));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return Fail(win::WinError("wait for", program, ::GetLastError()));
  }
  run.exit_code = static_cast<int>(code);
  if (read_error != 0) return Fail(win::WinError("read the output of", program, read_error));
  return run;
}

}  // namespace kvt::platform
