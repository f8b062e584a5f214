// Where the store publisher gets the passphrases of encrypted private key
// files: the KVTSTORE_PASSPHRASE variable for automation, else the person at
// the terminal. Call from one thread at a time (a prompt owns the terminal).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::publish {

inline constexpr std::string_view kPassphraseVariable = "KVTSTORE_PASSPHRASE";

// Supplies the passphrase of the encrypted key file at path (path is there
// for the prompt and for messages). Callers wipe the returned text after use.
using PassphraseSource = std::function<Result<std::string>(std::string_view path)>;

// The passphrase of an existing key: KVTSTORE_PASSPHRASE when set and not
// empty (an empty value counts as unset, as no key has an empty passphrase);
// else asked on the terminal without echo ("Passphrase for <path>: "); with
// neither, an error that says to set KVTSTORE_PASSPHRASE.
Result<std::string> AskPassphrase(std::string_view path);

// The passphrase for a new key: KVTSTORE_PASSPHRASE as above, or asked
// twice on the terminal; an empty passphrase or two different answers are
// errors.
Result<std::string> AskNewPassphrase(std::string_view path);

}  // namespace kvt::publish
