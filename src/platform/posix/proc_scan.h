// Looking at other processes through /proc: which processes of this user
// there are, their process groups, executables, open descriptors and memory
// maps. Internal to the POSIX seam; every reading that fails (the process
// ended, or hides itself) comes back as nothing.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace kvt::platform::proc {

// Calls visit with the id of every process under /proc that runs as this
// user (by the owner of its /proc entry), this process left out, until
// visit returns false.
void ForEachOwnProcess(const std::function<bool(pid_t)>& visit);

// The process group of pid, from /proc/<pid>/stat; nothing for a process
// that has ended or is a zombie.
std::optional<pid_t> ProcessGroupOf(pid_t pid);

// The target of the link /proc/<pid>/<name> ("exe", "fd/3"); empty when it
// cannot be read.
std::string LinkOf(pid_t pid, const std::string& name);

// Calls visit with the path of every open descriptor of pid that names a
// path (sockets, pipes and the like are left out), until visit returns
// false; returns what the last call returned, true when there was none.
bool ForEachOpenPath(pid_t pid, const std::function<bool(const std::string&)>& visit);

// The same for every file that pid maps into memory (its executable, its
// libraries and mapped files), from /proc/<pid>/maps.
bool ForEachMappedPath(pid_t pid, const std::function<bool(const std::string&)>& visit);

}  // namespace kvt::platform::proc
