#include "publish/bucket_address.h"

#include "base/format.h"
#include "base/lower_case.h"

namespace kvt::publish {
namespace {

bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool ValidBucket(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (const char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return b.front() != '.' && b.front() != '-' && b.back() != '.' && b.back() != '-';
}

bool ValidPrefix(std::string_view p) {
  size_t start = 0;
  while (start <= p.size()) {
    const size_t end = std::min(p.find('/', start), p.size());
    const std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (const char c : seg) {
      if (!IsUnreserved(c)) return false;
    }
    start = end + 1;
  }
  return true;
}

// The scheme and host part of an endpoint: "https://" and "host:port".
std::pair<std::string_view, std::string_view> SplitEndpoint(std::string_view endpoint) {
  const size_t sep = endpoint.find("://");
  return {endpoint.substr(0, sep + 3), endpoint.substr(sep + 3)};
}

}  // namespace

std::string URIEncode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
  }
  return out;
}

std::string BucketAddress::Name() const {
  return prefix.empty() ? "s3://" + bucket : "s3://" + bucket + "/" + prefix;
}

std::string BucketAddress::Key(std::string_view rel) const {
  if (prefix.empty()) return std::string(rel);
  return rel.empty() ? prefix : prefix + "/" + std::string(rel);
}

std::string BucketAddress::BucketURL(std::string_view query) const {
  const auto [scheme, host] = SplitEndpoint(endpoint);
  std::string url = virtual_host ? std::string(scheme) + bucket + "." + std::string(host) + "/"
                                 : endpoint + "/" + bucket + "/";
  if (!query.empty()) url += "?" + std::string(query);
  return url;
}

std::string BucketAddress::URL(std::string_view rel) const {
  return BucketURL("") + URIEncode(Key(rel), true);
}

std::string BucketAddress::BaseURL() const {
  return prefix.empty() ? BucketURL("") : BucketURL("") + URIEncode(prefix, true) + "/";
}

Result<BucketAddress> ParseBucketURL(std::string_view text) {
  constexpr std::string_view kScheme = "s3://";
  if (!text.starts_with(kScheme)) {
    return Fail(Errorf("%q is not a bucket: want s3://BUCKET/PREFIX", text));
  }
  std::string_view rest = text.substr(kScheme.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  BucketAddress a;
  const size_t slash = rest.find('/');
  a.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) a.prefix = std::string(rest.substr(slash + 1));
  if (!ValidBucket(a.bucket)) {
    return Fail(
        Errorf("%q: the bucket name %q is not 3 to 63 lower-case letters, digits, dots "
               "and hyphens",
               text, a.bucket));
  }
  if (!a.prefix.empty() && !ValidPrefix(a.prefix)) {
    return Fail(
        Errorf("%q: the prefix %q may hold only letters, digits, \"/\", \".\", \"_\", "
               "\"-\" and \"~\", and no empty, \".\" or \"..\" part",
               text, a.prefix));
  }
  return a;
}

Result<std::string> ParseEndpoint(std::string_view text) {
  std::string e(text);
  while (e.ends_with('/')) e.pop_back();
  const std::string lower = LowerCase(e);
  size_t host = 0;
  if (lower.starts_with("http://")) {
    host = 7;
  } else if (lower.starts_with("https://")) {
    host = 8;
  } else {
    return Fail(Errorf("endpoint %q: want an http:// or https:// URL", text));
  }
  const std::string_view rest = std::string_view(e).substr(host);
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) {
    return Fail(
        Errorf("endpoint %q: want scheme, host and port only (the bucket and prefix go "
               "in s3://BUCKET/PREFIX)",
               text));
  }
  return lower.substr(0, host) + std::string(rest);
}

std::string ProviderEndpoint(std::string_view region) {
  return Sprintf("https://s3.%s.amazonaws.com", region);
}

}  // namespace kvt::publish
