#include "platform/windows/child_process.h"

#include "base/format.h"
#include "platform/spawn.h"
#include "platform/windows/command_line.h"
#include "platform/windows/win32.h"

namespace kvt::platform::win {
namespace {

// The longest program path CreateProcessW takes (room for the final zero),
// and the longest working folder (room for the backslash the system adds
// and the zero).
constexpr size_t kProgramLimit = MAX_PATH - 1;
constexpr size_t kDirLimit = MAX_PATH - 2;

// path's short form without the "\\?\" prefix that SysPath gave it (a
// prefixed path is no shorter for CreateProcessW); empty when the volume
// keeps no short names or path does not exist.
std::wstring ShortForm(std::string_view path) {
  const std::wstring full = SysPath(path);
  std::wstring out(full.size() + 1, L'\0');
  const DWORD n = ::GetShortPathNameW(full.c_str(), out.data(), static_cast<DWORD>(out.size()));
  if (n == 0 || n >= out.size()) return {};
  out.resize(n);
  if (out.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + out.substr(8);
  if (out.starts_with(L"\\\\?\\")) return out.substr(4);
  return out;
}

// path as CreateProcessW can take it: as it is when it fits in limit, else
// its short form when that fits; empty when neither does.
std::wstring Startable(std::string_view path, size_t limit) {
  std::wstring wide = Widen(path);
  if (wide.size() <= limit) return wide;
  std::wstring short_form = ShortForm(path);
  if (!short_form.empty() && short_form.size() <= limit) return short_form;
  return {};
}

// "<what> is N characters long, more than the <limit> that Windows can
// start a program with".
std::string TooLong(std::string_view what, std::string_view path, size_t limit) {
  return Sprintf("%s is %d characters long, more than the %d that Windows can start a program with",
                 what, Widen(path).size(), limit);
}

constexpr std::string_view kShorterFolder = "install into a folder with a shorter path";

}  // namespace

Result<StartPaths> StartPathsFor(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& dir) {
  StartPaths out;
  auto refuse = [&](std::string_view what, std::string_view path, size_t limit) {
    // A path that is not there has no short name either; that is the
    // failure to report.
    if (::GetFileAttributesW(SysPath(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
      return WinError("start", program, ::GetLastError());
    }
    return Errorf("start %s: %s, and the volume has no short name for it that fits; %s", program,
                  TooLong(what, path, limit), kShorterFolder);
  };
  auto note = [&](std::string_view what, std::string_view path, size_t limit) {
    if (out.shortened.empty()) out.shortened = TooLong(what, path, limit);
  };
  out.application = Startable(program, kProgramLimit);
  if (out.application.empty()) return Fail(refuse("its path", program, kProgramLimit));
  if (Widen(program).size() > kProgramLimit) note("its path", program, kProgramLimit);
  out.command_line = Widen(CommandLine(Narrow(out.application), args));
  if (!dir.empty()) {
    out.dir = Startable(dir, kDirLimit);
    if (out.dir.empty()) return Fail(refuse("its working folder", dir, kDirLimit));
    if (Widen(dir).size() > kDirLimit) note("its working folder", dir, kDirLimit);
  }
  return out;
}

Error StartError(const std::string& program, const StartPaths& paths, DWORD code) {
  const Error err = WinError("start", program, code);
  if (paths.shortened.empty()) return err;
  return Error(err.kind(), Sprintf("%s (%s, so it was given by its short name; if that keeps "
                                   "failing, %s)",
                                   err.text(), paths.shortened, kShorterFolder));
}

std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  bool has_systemroot = false;
  for (const std::string& entry : env) {
    if (EnvEntryIs(entry, "SYSTEMROOT")) has_systemroot = true;
    block += Widen(entry);
    block += L'\0';
  }
  if (!has_systemroot) {
    wchar_t value[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"SYSTEMROOT", value, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      block += L"SYSTEMROOT=";
      block.append(value, n);
      block += L'\0';
    }
  }
  // An empty block still needs its two closing zeros.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

InheritList::InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  buf_.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
    const DWORD err = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    ::SetLastError(err);
    return;
  }
  list_ = list;
}

InheritList::~InheritList() {
  if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
}

}  // namespace kvt::platform::win
