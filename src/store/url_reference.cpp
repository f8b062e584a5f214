#include "store/url_reference.h"

#include <algorithm>
#include <optional>

namespace kvt {
namespace {

// The five parts of a URL reference (RFC 3986 appendix B). An absent part
// differs from an empty one: "http://h?" has an empty query, "http://h" none.
struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

Parts Split(std::string_view s) {
  Parts p;
  if (const size_t end = s.find_first_of(":/?#");
      end != std::string_view::npos && end > 0 && s[end] == ':') {
    p.scheme = s.substr(0, end);
    s.remove_prefix(end + 1);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    const size_t end = std::min(s.find_first_of("/?#"), s.size());
    p.authority = s.substr(0, end);
    s.remove_prefix(end);
  }
  const size_t path_end = std::min(s.find_first_of("?#"), s.size());
  p.path = s.substr(0, path_end);
  s.remove_prefix(path_end);
  if (s.starts_with('?')) {
    s.remove_prefix(1);
    p.query = s.substr(0, std::min(s.find('#'), s.size()));
  }
  return p;
}

// Drops the last segment of out, with its leading "/".
void PopSegment(std::string& out) {
  const size_t slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

}  // namespace

std::string RemoveDotSegments(std::string_view path) {
  std::string in(path);
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.erase(0, 3);
    } else if (in.starts_with("./")) {
      in.erase(0, 2);
    } else if (in.starts_with("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.erase(0, 3);
      PopSegment(out);
    } else if (in == "/..") {
      in = "/";
      PopSegment(out);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const size_t end = in.find('/', in.front() == '/' ? 1 : 0);
      const size_t n = end == std::string::npos ? in.size() : end;
      out.append(in, 0, n);
      in.erase(0, n);
    }
  }
  return out;
}

std::string ResolvePath(std::string_view base_path, std::string_view ref_path) {
  if (ref_path.empty()) return std::string(base_path);
  if (ref_path.starts_with('/')) return RemoveDotSegments(ref_path);
  // The merge (section 5.2.3): the base's path up to its last "/".
  const size_t slash = base_path.rfind('/');
  std::string merged =
      slash == std::string_view::npos ? std::string("/") : std::string(base_path.substr(0, slash + 1));
  merged += ref_path;
  return RemoveDotSegments(merged);
}

std::string ResolveReference(std::string_view base, std::string_view ref) {
  const Parts b = Split(base);
  const Parts r = Split(ref);
  Parts t;
  std::string path;
  if (r.scheme) {
    t = r;
    path = RemoveDotSegments(r.path);
  } else {
    t.scheme = b.scheme;
    if (r.authority) {
      t.authority = r.authority;
      path = RemoveDotSegments(r.path);
      t.query = r.query;
    } else {
      t.authority = b.authority;
      // A base without an authority and without a "/" has nothing to merge
      // into (section 5.2.3); every other base merges as ResolvePath does.
      const bool bare = !b.authority && b.path.find('/') == std::string_view::npos &&
                        !r.path.empty() && !r.path.starts_with('/');
      path = bare ? RemoveDotSegments(r.path) : ResolvePath(b.path, r.path);
      t.query = r.path.empty() && !r.query ? b.query : r.query;
    }
  }
  std::string out;
  if (t.scheme) out.append(*t.scheme).append(":");
  if (t.authority) out.append("//").append(*t.authority);
  out += path;
  if (t.query) out.append("?").append(*t.query);
  return out;
}

}  // namespace kvt
