/*
 * Moves whole files through binary streams, so that no line ending is translated, and lists
 * folders in a repeatable order.
 */
#include "testing/files.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kvt::test {

namespace fs = std::filesystem;

bool WriteAll(const fs::path& path, std::string_view data) {
  std::error_code ec;
  // The error is dropped here: if the folder is still missing, opening the file fails and the
  // result is false.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a late write error shows in the stream's state only after it.
  out.close();
  return static_cast<bool>(out);
}

std::optional<std::string> TryReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

std::string ReadAll(const fs::path& path) { return TryReadAll(path).value_or(""); }

std::vector<std::string> ListFiles(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).generic_string());
  }
  // Directory iteration has no specified order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kvt::test
