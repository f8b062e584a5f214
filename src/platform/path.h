// Path text: UTF-8 strings joined and cleaned with the platform's separator.
// Every conversion between program text and an OS path goes through here.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::platform {

// '/' on POSIX, '\\' on Windows.
char Separator();

// The shortest equivalent path by lexical processing: repeated separators
// collapse, "." elements drop out, ".." removes the element before it (and
// is dropped at the root). The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with the separator and cleans the result;
// the empty string when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

// Turns every '/' of a relative slash path into the platform separator.
std::string FromSlash(std::string_view rel);

// The folder part of path: everything before the last separator, cleaned.
std::string DirName(std::string_view path);

bool IsAbsPath(std::string_view path);

// path made absolute against the working folder, and cleaned.
Result<std::string> AbsPath(std::string_view path);

// The std::filesystem form of a UTF-8 path (on Windows decoded to UTF-16).
std::filesystem::path ToFsPath(std::string_view path);
// The UTF-8 form of a std::filesystem path.
std::string FromFsPath(const std::filesystem::path& path);

}  // namespace kvt::platform
