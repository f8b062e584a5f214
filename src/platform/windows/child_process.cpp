#include "platform/windows/child_process.h"

#include "platform/spawn.h"
#include "platform/windows/win32.h"

namespace kvt::platform::win {

std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  bool has_systemroot = false;
  for (const std::string& entry : env) {
    // Entries such as "=C:=C:\dir" (the working folder of a drive) start
    // with '='; their name reaches to the second one.
    const size_t eq = entry.find('=', 1);
    if (eq != std::string::npos && SameEnvName(std::string_view(entry).substr(0, eq), "SYSTEMROOT")) {
      has_systemroot = true;
    }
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
