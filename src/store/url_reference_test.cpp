/*
 * Runs tables of base, reference and expected result through ResolveReference and ResolvePath,
 * comparing whole strings. The first table works on full URLs, where a reference may replace the
 * scheme, authority or query; the second works on bare paths, where text such as "a:b" has no such
 * meaning. The tables share no state, so a row can be added to either alone.
 */
#include "store/url_reference.h"

#include <gtest/gtest.h>

namespace kvt {
namespace {

TEST(ResolveReferenceTest, FollowsTheRulesOfRFC3986) {
  // The examples of RFC 3986 section 5.4, less their fragments, which a
  // resolved URL never keeps, and the cases that only a server's redirect
  // brings.
  constexpr const char* kBase = "http://a/b/c/d;p?q";
  // Against kBase, "../../../g" merges to "/b/c/../../../g": two ".." empty the output, the third
  // finds nothing left to drop, and "/g" remains. "#s" has neither path nor query, so the base's
  // "?q" is kept.
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {kBase, "g:h", "g:h"},
      {kBase, "g", "http://a/b/c/g"},
      {kBase, "./g", "http://a/b/c/g"},
      {kBase, "g/", "http://a/b/c/g/"},
      {kBase, "/g", "http://a/g"},
      {kBase, "//g", "http://g"},
      {kBase, "?y", "http://a/b/c/d;p?y"},
      {kBase, "g?y", "http://a/b/c/g?y"},
      {kBase, "#s", "http://a/b/c/d;p?q"},
      {kBase, "g?y#s", "http://a/b/c/g?y"},
      {kBase, ";x", "http://a/b/c/;x"},
      {kBase, "", "http://a/b/c/d;p?q"},
      {kBase, ".", "http://a/b/c/"},
      {kBase, "..", "http://a/b/"},
      {kBase, "../g", "http://a/b/g"},
      {kBase, "../../../g", "http://a/g"},
      {kBase, "/./g", "http://a/g"},
      {kBase, "g/../h", "http://a/b/c/h"},
      {kBase, "g;x=1/../y", "http://a/b/c/y"},
      {kBase, "http:g", "http:g"},
      {"https://cdn.example:8443", "x/y", "https://cdn.example:8443/x/y"},
      {"https://cdn.example/s/a?token=1", "b", "https://cdn.example/s/b"},
      {"https://cdn.example/s/a", "file:///etc/passwd", "file:///etc/passwd"},
      {"https://cdn.example/s/a", "//mirror.example/s/a", "https://mirror.example/s/a"},
      {"https://user:pw@cdn.example/s/a", "/t", "https://user:pw@cdn.example/t"},
  };
  for (const auto& c : cases) {
    // The std::string makes "+" join text; two char pointers cannot be added.
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    EXPECT_EQ(ResolveReference(c.base, c.ref), c.want);
  }
}

TEST(ResolvePathTest, MergesAPathIntoTheBasesPath) {
  // An empty base has no "/" to cut at, so the merge starts from "/" and "a" becomes "/a".
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"/s/", "", "/s/"},
      {"/s/a", "b", "/s/b"},
      {"/s/a", "/b/./c", "/b/c"},
      {"/s/", "a/../../../b", "/b"},
      {"", "a", "/a"},
      // A path that looks like an authority or a scheme stays a path.
      {"/s/", "//evil.example/x", "//evil.example/x"},
      {"/s/", "a:b", "/s/a:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    EXPECT_EQ(ResolvePath(c.base, c.ref), c.want);
  }
}

}  // namespace
}  // namespace kvt
