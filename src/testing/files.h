// Whole-file reads and writes for tests, byte for byte, with none of the
// product's durability rules: a test sets up and inspects folders, it does
// not need them to survive a power cut.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvt::test {

// Makes path hold exactly data, creating its missing folders first; false
// when that failed.
bool WriteAll(const std::filesystem::path& path, std::string_view data);

// The whole content of path; nullopt when it cannot be opened.
std::optional<std::string> TryReadAll(const std::filesystem::path& path);

// The whole content of path; "" when it cannot be opened, for tests that
// compare it with an expected content anyway.
std::string ReadAll(const std::filesystem::path& path);

// Every regular file below root, relative to it with '/' separators, in
// sorted order; none when root does not exist.
std::vector<std::string> ListFiles(const std::filesystem::path& root);

}  // namespace kvt::test
