// DeviceName: whether Windows takes a file or folder name for one of its
// devices rather than for a file. Such a name opens the device wherever it
// lies (C:\Games\aux.txt is the AUX device), so a file of that name can
// never be created on Windows. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvt {

// The device Windows takes name (one path element, no separator) for, in
// capitals as Windows spells it ("AUX", "COM¹", "CONIN$"), or none. The
// device is the part before the first "." or ":", with the blanks at its end
// dropped, compared without regard to ASCII letter case: CON, PRN, AUX, NUL,
// COM1 to COM9 and LPT1 to LPT9 (also with the superscript digits 1, 2 and 3),
// CONIN$ and CONOUT$. So "aux .txt", "Con" and "lpt².log" name devices;
// "COM0", "COM10", "CONSOLE" and " aux" do not.
std::optional<std::string> DeviceName(std::string_view name);

}  // namespace kvt
