// PE headers: what the first bytes of a Windows executable or DLL say about
// its Authenticode signature. The publisher signs only files that are
// Windows executables and carry no signature yet: a file that a vendor
// signed (a runtime DLL shipped with the player) keeps the vendor's
// signature, which a second signature would replace.
#pragma once

#include <cstddef>
#include <string_view>

namespace kvt::publish {

// How many of a file's first bytes ReadPeSignature needs: every linker puts
// the headers it reads well within them.
inline constexpr size_t kPeHeadBytes = 4096;

enum class PeSignature {
  kNotPe,     // not a PE file (no "MZ" and "PE" headers where they belong)
  kUnsigned,  // a PE file whose certificate table is empty
  kSigned,    // a PE file that carries a certificate table (a signature)
};

// head: the first kPeHeadBytes of the file, or all of a shorter one.
PeSignature ReadPeSignature(std::string_view head);

}  // namespace kvt::publish
