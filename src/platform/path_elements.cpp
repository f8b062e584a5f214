/*
 * Splits the path into views held as a stack, on which ".." pops the element before it, and copies
 * text only when the survivors are joined at the end.
 */
#include "platform/path_elements.h"

#include <vector>

namespace kvt::platform {

std::string CleanElements(std::string_view path, std::string_view separators, char separator, bool rooted) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find_first_of(separators, i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be popped: unrooted "a/../.." gives ".." and "../.." stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += separator;
    out += parts[k];
  }
  return out;
}

}  // namespace kvt::platform
