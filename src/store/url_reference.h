// URL references: turning a reference (a store path, the Location of a
// redirect) into the URL it names, by the rules of RFC 3986 section 5. Plain
// text work, the same on every platform, so that both HTTP clients and
// HTTPSource read a reference the same way.
#pragma once

#include <string>
#include <string_view>

namespace kvt {

// RFC 3986 section 5.2.4: path with its "." and ".." segments applied; a ".."
// above the top stays at the top.
std::string RemoveDotSegments(std::string_view path);

// The path that the path-only reference ref_path names when read against a
// URL whose path is base_path (RFC 3986 section 5.2.2 with the merge of
// 5.2.3): base_path itself when ref_path is empty, ref_path when it starts
// with "/", else ref_path after the base's last "/"; dot segments removed
// from all but the first. base_path is taken to follow an authority, so one
// without a "/" merges as "/".
std::string ResolvePath(std::string_view base_path, std::string_view ref_path);

// The URL that ref names when read against the absolute URL base (RFC 3986
// section 5.2.2, strict): ref as it is when it has a scheme, else ref merged
// into base. The result has no fragment, since fragments never go to a
// server. Nothing is checked: a malformed base or ref gives a malformed
// result, which the caller's URL parser then refuses.
std::string ResolveReference(std::string_view base, std::string_view ref);

}  // namespace kvt
