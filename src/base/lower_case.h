// LowerCase: the case-folded form under which two file paths of one
// component count as the same file. Windows file systems ignore letter case,
// so two paths that differ only in case would overwrite each other there.
// Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace kvt {

// Every character of text mapped by the Unicode simple lower-case mapping
// (one character to one character, for all scripts of the Unicode character
// database, version 14: Latin, Greek, Cyrillic, Armenian, Georgian, Cherokee,
// Glagolitic, Deseret, fullwidth forms and the rest). Each byte that is not
// valid UTF-8 becomes U+FFFD, as a conversion to UTF-16 file names would
// make it, so that paths which would collide there collide here too.
std::string LowerCase(std::string_view text);

// Appends LowerCase(text) to out, for callers that fold many texts into one
// buffer.
void AppendLowerCase(std::string& out, std::string_view text);

}  // namespace kvt
