// The lexical walk that both systems' CleanPath share: a path's elements
// without empty and "." ones, each ".." taking the element before it away.
// The systems differ only in their separators and in what comes before the
// elements (a drive or share on Windows), which they handle themselves.
#pragma once

#include <string>
#include <string_view>

namespace kvt::platform {

// The elements of path, split at any character of separators, cleaned as
// above and joined with separator. A ".." with nothing before it to take
// away is dropped when the path is rooted (nothing is above the root) and
// kept otherwise. Empty when no element is left.
std::string CleanElements(std::string_view path, std::string_view separators, char separator, bool rooted);

}  // namespace kvt::platform
