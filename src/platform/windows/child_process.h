// What Spawn and RunAttached share when they start a program: the UTF-16
// environment block and the attribute list that names the only handles a
// child inherits. Internal to the Windows seam.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace kvt::platform::win {

// "NAME=VALUE\0" for each entry of env, SYSTEMROOT from our own environment
// when env lacks it (without it many programs fail to load their DLLs or to
// use sockets), and the closing "\0".
std::wstring EnvironmentBlock(const std::vector<std::string>& env);

// A PROC_THREAD_ATTRIBUTE_LIST whose handle list holds exactly the given
// handles (which must be inheritable and distinct): with bInheritHandles
// set, the child inherits those and no other, so an inheritable handle that
// another thread of ours opens meanwhile stays ours.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles);
  ~InheritList();
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  // nullptr when the list could not be made (GetLastError tells why).
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // must live as long as the list
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace kvt::platform::win
