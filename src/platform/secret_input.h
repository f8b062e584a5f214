// Reading a secret, such as a passphrase, typed by the person at the
// terminal, without showing it on the screen. Only one thread may read at a
// time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::platform {

// Whether standard input is a terminal (a console on Windows) that a person
// can type a secret at. When it is redirected (a file, a pipe, the null
// device) there is nobody to ask, so scripts never stall on a prompt.
bool CanReadSecret();

// Shows prompt, reads one line from the terminal with echo turned off and
// returns it without its line end. Echo is restored on every way out: a
// return, an error, or a terminating signal such as Ctrl+C on POSIX.
// Lines are UTF-8 on both systems. Fails when there is no terminal or on a
// read error; end of input before any line end returns what was typed.
Result<std::string> ReadSecretLine(std::string_view prompt);

}  // namespace kvt::platform
