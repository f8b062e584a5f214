// The program's own arguments, as UTF-8 text like every other text of the
// program, whatever the system hands to main.
#pragma once

#include <string>
#include <vector>

namespace kvt::platform {

// The arguments after the program's name, from main's argc and argv. On
// POSIX they are argv as given. On Windows the narrow argv is in the ANSI
// code page wherever the system ignores the manifest's UTF-8 code page
// (before Windows 10 1903), which turns every character outside that page
// into '?'; so the wide command line is read and converted instead, and
// argv serves only when that cannot be had.
std::vector<std::string> ProgramArgs(int argc, char** argv);

}  // namespace kvt::platform
