#include "publish/bucket_listing.h"

#include <charconv>
#include <optional>

#include "base/format.h"

namespace kvt::publish {
namespace {

// An element's text with its entities and character references replaced;
// nothing when it holds one that is not well formed. Nested markup is
// kept as it is (the elements read here hold plain text).
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const size_t semi = text.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) return std::nullopt;
    const std::string_view ent = text.substr(i + 1, semi - i - 1);
    i = semi;
    if (ent == "amp") {
      out += '&';
    } else if (ent == "lt") {
      out += '<';
    } else if (ent == "gt") {
      out += '>';
    } else if (ent == "quot") {
      out += '"';
    } else if (ent == "apos") {
      out += '\'';
    } else if (ent.size() > 1 && ent[0] == '#') {
      const bool hex = ent[1] == 'x' || ent[1] == 'X';
      const std::string_view digits = ent.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || cp == 0 ||
          cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::nullopt;
      }
      // UTF-8 of the code point.
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The elements named name directly or deeper inside xml, in order: each
// one's inner text, raw. An element written empty (<Name/>) counts, with
// no text. A start tag without its end tag ends the list.
std::vector<std::string_view> Elements(std::string_view xml, std::string_view name) {
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  size_t pos = 0;
  for (;;) {
    pos = xml.find(open, pos);
    if (pos == std::string_view::npos) break;
    const size_t after = pos + open.size();
    if (after >= xml.size()) break;
    const char next = xml[after];
    // <NameX ...> is another element; a start tag may carry attributes.
    if (next != '>' && next != ' ' && next != '/' && next != '\t' && next != '\n' && next != '\r') {
      pos = after;
      continue;
    }
    const size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos) break;
    if (xml[gt - 1] == '/') {
      out.push_back(std::string_view());
      pos = gt + 1;
      continue;
    }
    const size_t end = xml.find(close, gt + 1);
    if (end == std::string_view::npos) break;
    out.push_back(xml.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

// The text of the first element named name in xml, unescaped; nothing when
// there is none or it is not well formed.
std::optional<std::string> First(std::string_view xml, std::string_view name) {
  const std::vector<std::string_view> found = Elements(xml, name);
  if (found.empty()) return std::nullopt;
  return Unescape(found.front());
}

}  // namespace

Result<ListingPage> ParseListingPage(std::string_view xml) {
  if (xml.find("<ListBucketResult") == std::string_view::npos) {
    return Fail(Error("the bucket's listing is not a ListBucketResult"));
  }
  ListingPage page;
  for (const std::string_view contents : Elements(xml, "Contents")) {
    ListedKey k;
    const std::optional<std::string> key = First(contents, "Key");
    if (!key || key->empty()) return Fail(Error("the bucket's listing has an entry without a key"));
    k.key = *key;
    const std::optional<std::string> size = First(contents, "Size");
    const auto* first = size ? size->data() : nullptr;
    const auto* last = size ? size->data() + size->size() : nullptr;
    if (!size || size->empty() || std::from_chars(first, last, k.size).ptr != last || k.size < 0) {
      return Fail(Errorf("the bucket's listing gives %q no size", k.key));
    }
    std::string etag = First(contents, "ETag").value_or("");
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
      etag = etag.substr(1, etag.size() - 2);
    }
    k.etag = std::move(etag);
    page.keys.push_back(std::move(k));
  }
  for (const std::string_view common : Elements(xml, "CommonPrefixes")) {
    if (std::optional<std::string> p = First(common, "Prefix")) page.prefixes.push_back(*p);
  }
  // Only the page's own flag: the entries hold no IsTruncated.
  page.truncated = First(xml, "IsTruncated").value_or("") == "true";
  page.next_token = First(xml, "NextContinuationToken").value_or("");
  if (page.truncated && page.next_token.empty()) {
    return Fail(Error("the bucket's listing is truncated but gives no continuation token"));
  }
  return page;
}

BucketError ParseBucketError(std::string_view xml) {
  const std::vector<std::string_view> found = Elements(xml, "Error");
  if (found.empty()) return {};
  return BucketError{First(found.front(), "Code").value_or(""),
                     First(found.front(), "Message").value_or("")};
}

}  // namespace kvt::publish
