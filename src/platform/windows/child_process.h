// What Spawn and RunAttached share when they start a program: the program,
// command line and working folder as CreateProcessW can take them, the UTF-16
// environment block and the attribute list that names the only handles a
// child inherits. Internal to the Windows seam.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace kvt::platform::win {

// The program, command line and working folder for CreateProcessW.
struct StartPaths {
  std::wstring application;  // lpApplicationName
  std::wstring command_line;
  std::wstring dir;  // lpCurrentDirectory; empty stands for null (ours)
  // When a path had to be given by its short name: which one, how long it
  // is and what to do about it, for the text of a failed start. Else empty.
  std::string shortened;
};

// program with args (quoted as command_line.h says) in dir (empty: ours).
// CreateProcessW takes neither a program path nor a working folder past
// MAX_PATH, whatever the long-path setting, so a longer one is given by its
// short (8.3) form. Fails, saying what to do, when that is still too long
// or the volume keeps no short names.
Result<StartPaths> StartPathsFor(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& dir);

// The error of a failed CreateProcessW (code) for program started with
// paths: the system's reason, and what to do when a path too long to start
// from was given by its short name (some systems take no short name there).
Error StartError(const std::string& program, const StartPaths& paths, DWORD code);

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
