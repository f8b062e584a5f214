#include "publish/bucket_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/lower_case.h"
#include "base/trim_space.h"
#include "base/worker_pool.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "publish/bucket_listing.h"
#include "publish/file_digest.h"
#include "publish/store_layout.h"
#include "store/counting_reader.h"
#include "store/curl_ca.h"
#include "store/http_client.h"

#if LIBCURL_VERSION_NUM < 0x074b00
#error "libcurl 7.75 or later is needed for CURLOPT_AWS_SIGV4"
#endif

namespace kvt::publish {
namespace {

// The SHA-256 of an empty body, the payload hash of every GET and HEAD.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Whole answers read into memory (listings, metadata files, error
// bodies) are small; a larger one is not what was asked for.
constexpr size_t kMaxAnswerBody = 64 << 20;

// Bodies from this size on are sent only once the server asks for them.
constexpr int64_t kExpectContinueFrom = 1 << 20;

// What one request sends: nothing, bytes in memory, or a local file read
// as it goes.
struct Body {
  std::string_view data;
  std::string file;  // when not empty, sent instead of data
  int64_t size = 0;
  std::string sha256;  // hex
};

struct Call {
  const char* method = "GET";  // GET, HEAD or PUT
  std::string url;
  std::string what;  // "PUT s3://b/p/rel", for messages
  std::vector<std::string> headers;
  const Body* body = nullptr;
};

struct Answer {
  int code = 0;
  std::string body;
  std::string etag;
  int64_t length = -1;
};

// The state of one transfer that libcurl's callbacks see.
struct Exchange {
  Answer answer;
  bool too_large = false;
  std::optional<platform::File> file;  // the local body, when streamed
  std::string_view data;               // the body in memory, what is left
  std::string_view data_all;
  std::optional<Error> read_error;
};

size_t OnWrite(char* ptr, size_t size, size_t nmemb, void* self) {
  auto* x = static_cast<Exchange*>(self);
  const size_t n = size * nmemb;
  if (x->answer.body.size() + n > kMaxAnswerBody) {
    x->too_large = true;
    return 0;
  }
  x->answer.body.append(ptr, n);
  return n;
}

size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* self) {
  auto* x = static_cast<Exchange*>(self);
  const size_t n = size * nmemb;
  const std::string_view line(ptr, n);
  // A new status line (after 100 Continue, or a redirect) starts over.
  if (line.starts_with("HTTP/")) {
    x->answer.etag.clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  if (LowerCase(TrimSpace(line.substr(0, colon))) == "etag") {
    std::string etag(TrimSpace(line.substr(colon + 1)));
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
      etag = etag.substr(1, etag.size() - 2);
    }
    x->answer.etag = std::move(etag);
  }
  return n;
}

size_t OnRead(char* buf, size_t size, size_t nmemb, void* self) {
  auto* x = static_cast<Exchange*>(self);
  const size_t want = size * nmemb;
  if (x->file) {
    auto n = x->file->Read(std::span<char>(buf, want));
    if (!n) {
      x->read_error = std::move(n).error();
      return CURL_READFUNC_ABORT;
    }
    return *n;
  }
  const size_t n = std::min(want, x->data.size());
  std::copy_n(x->data.data(), n, buf);
  x->data.remove_prefix(n);
  return n;
}

// libcurl rewinds a body it must send again (an answer that asks for
// authentication again, a redirect): only back to the start is asked.
int OnSeek(void* self, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(self);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (x->file) return x->file->Seek(offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  if (offset < 0 || static_cast<size_t>(offset) > x->data_all.size()) return CURL_SEEKFUNC_FAIL;
  x->data = x->data_all.substr(static_cast<size_t>(offset));
  return CURL_SEEKFUNC_OK;
}

// Failures that another attempt may not meet.
bool RetryableCurl(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

bool RetryableCode(int code) { return code == 408 || code == 429 || code >= 500; }

// Reused easy handles, so that requests keep their connections.
class HandlePool {
 public:
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  CURL* Take() {
    {
      const std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    curl_easy_reset(h);
    const std::lock_guard lock(mu_);
    idle_.push_back(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// The SHA-256 a content-named file's path gives: objects/<hh>/<hash> and
// meta/<hash>.kvtm. Empty for any other file.
std::string HashFromName(std::string_view rel) {
  const StoreFileKind kind = ClassifyStoreFile(rel);
  if (kind == StoreFileKind::kObject) return std::string(rel.substr(rel.size() - 64));
  if (kind == StoreFileKind::kMeta) return std::string(rel.substr(5, 64));
  return "";
}

class BucketStore final : public StoreWriter {
 public:
  explicit BucketStore(BucketOptions opt)
      : opt_(std::move(opt)), sigv4_("aws:amz:" + opt_.address.region + ":s3") {
    if (!opt_.ca_file.empty()) ca_path_ = SystemCAPath();
  }

  std::string Name() const override { return opt_.address.Name(); }

  Result<std::optional<int64_t>> Exists(std::string_view rel) override {
    TRY_ASSIGN(const Answer a, Send(Call{"HEAD", opt_.address.URL(rel), What("HEAD", rel), {}}));
    if (a.code == 404) return std::optional<int64_t>();
    if (a.code != 200) return Fail(Failure(What("HEAD", rel), a));
    return std::optional<int64_t>(std::max<int64_t>(a.length, 0));
  }

  Result<std::string> Read(std::string_view rel) override {
    TRY_ASSIGN(Answer a, Get(rel));
    return std::move(a.body);
  }

  Result<std::vector<std::string>> List(std::string_view prefix) override {
    std::vector<std::string> names;
    std::string base = opt_.address.Key(prefix);
    if (!base.empty()) base += "/";
    TRY(EachPage(base, true, [&](const ListingPage& page) {
      for (const ListedKey& k : page.keys) {
        if (k.key.size() > base.size()) names.push_back(k.key.substr(base.size()));
      }
      for (const std::string& p : page.prefixes) {
        std::string name = p.substr(std::min(base.size(), p.size()));
        while (name.ends_with('/')) name.pop_back();
        if (!name.empty()) names.push_back(std::move(name));
      }
    }));
    return names;
  }

  Result<std::vector<StoreFile>> ListFiles(std::string_view prefix) override {
    std::vector<StoreFile> files;
    const std::string root = opt_.address.prefix.empty() ? "" : opt_.address.prefix + "/";
    const std::string base = prefix.empty() ? root : root + std::string(prefix) + "/";
    TRY(EachPage(base, false, [&](const ListingPage& page) {
      for (const ListedKey& k : page.keys) {
        // Folder markers some tools write ("a/b/") are no files.
        if (!k.key.starts_with(base) || k.key.ends_with('/')) continue;
        files.push_back(StoreFile{k.key.substr(root.size()), k.size, k.etag});
      }
    }));
    return files;
  }

  Status Put(std::string_view rel, std::string_view data) override {
    const Body body{data, "", static_cast<int64_t>(data.size()), Hex(Sha256Sum(data))};
    return UploadPlain(rel, body);
  }

  Status Put(std::span<const LocalPut> files) override {
    return ForEachIndex(Context(), files.size(), opt_.workers, [&](size_t i) -> Status {
      const LocalPut& f = files[i];
      Body body;
      body.file = f.local;
      body.sha256 = HashFromName(f.rel);
      if (body.sha256.empty()) {
        TRY_ASSIGN(const auto digest, DigestFile(f.local));
        body.sha256 = Hex(digest.first);
        body.size = static_cast<int64_t>(digest.second);
      } else {
        TRY_ASSIGN(platform::File file, platform::File::OpenReadRegular(f.local));
        TRY_ASSIGN(body.size, file.Size());
      }
      Status sent = UploadPlain(f.rel, body);
      if (!sent && !HashFromName(f.rel).empty()) {
        // Servers refuse a body that differs from its hash in their own
        // words (a hash mismatch, or a signature that does not match the
        // body): say which when it is the file.
        auto digest = DigestFile(f.local);
        if (digest && Hex(digest->first) != body.sha256) {
          return Fail(
              Errorf("%s: %s does not hold what its name says (its SHA-256 is %s): it is "
                     "damaged; kvtstore check -store on the folder finds such files",
                     Name(), f.local, Hex(digest->first)));
        }
      }
      return sent;
    });
  }

  Status PutLast(std::string_view rel, std::string_view data,
                 const std::optional<std::string>& old) override {
    TRY_ASSIGN(const std::optional<Answer> now, Current(rel, old));
    std::vector<std::string> condition;
    if (!now) {
      condition.push_back("If-None-Match: *");
    } else if (!now->etag.empty()) {
      condition.push_back("If-Match: \"" + now->etag + "\"");
    }
    const Body body{data, "", static_cast<int64_t>(data.size()), Hex(Sha256Sum(data))};
    TRY_ASSIGN(const bool taken, Upload(rel, body, condition));
    if (taken) return {};
    // Refused on its condition: either another write came in between, or
    // the server reads the condition otherwise (some compare ETags without
    // their quotes). Read again: unchanged, the upload goes without one.
    TRY(Current(rel, old));
    TRY_ASSIGN(const bool again, Upload(rel, body, {}));
    if (!again) return Fail(Changed(rel));
    return {};
  }

  std::optional<std::string> LocalPath(std::string_view) const override { return std::nullopt; }

  Result<std::unique_ptr<StoreLock>> Lock(const std::function<void()>&) override {
    return std::unique_ptr<StoreLock>();
  }

  Result<int64_t> RemoveLeftovers() override { return 0; }

 private:
  std::string What(const char* method, std::string_view rel) const {
    return Sprintf("%s %s/%s", method, Name(), rel);
  }

  Error Changed(std::string_view rel) const {
    return Errorf("%s: %s changed while this change was prepared; run the command again", Name(),
                  rel);
  }

  // The answer to a GET of rel (nothing when the bucket has none), provided
  // it holds old (nothing: that the bucket has no rel).
  Result<std::optional<Answer>> Current(std::string_view rel,
                                        const std::optional<std::string>& old) {
    auto now = Get(rel);
    const bool missing = !now && Is(now.error(), ErrorKind::kNotFound);
    if (!now && !missing) return Fail(std::move(now).error());
    if (old ? (missing || now->body != *old) : !missing) return Fail(Changed(rel));
    if (missing) return std::optional<Answer>();
    return std::optional<Answer>(std::move(*now));
  }

  Result<Answer> Get(std::string_view rel) {
    TRY_ASSIGN(Answer a, Send(Call{"GET", opt_.address.URL(rel), What("GET", rel), {}}));
    if (a.code == 404) return Fail(Error::NotFound(Sprintf("%s/%s: no such file", Name(), rel)));
    if (a.code != 200) return Fail(Failure(What("GET", rel), a));
    return a;
  }

  // Uploads body as rel; false when the server refused it on a condition
  // of headers (412).
  Result<bool> Upload(std::string_view rel, const Body& body, std::vector<std::string> headers) {
    const std::string what = What("PUT", rel);
    headers.push_back("Content-Type: application/octet-stream");
    if (const std::string_view cc = CacheControl(ClassifyStoreFile(rel)); !cc.empty()) {
      headers.push_back("Cache-Control: " + std::string(cc));
    }
    TRY_ASSIGN(const Answer a,
               Send(Call{"PUT", opt_.address.URL(rel), what, std::move(headers), &body}));
    if (a.code == 412) return false;
    if (a.code != 200) return Fail(Failure(what, a));
    if (opt_.on_put) {
      const std::lock_guard lock(on_put_mu_);
      opt_.on_put(rel, body.size);
    }
    return true;
  }

  Status UploadPlain(std::string_view rel, const Body& body) {
    TRY_ASSIGN(const bool taken, Upload(rel, body, {}));
    if (!taken) return Fail(Failure(What("PUT", rel), Answer{412, "", "", -1}));
    return {};
  }

  // Calls each page of the listing of keys starting with key_prefix (with
  // delimited, only those directly under it, and the folders below it).
  template <typename OnPage>
  Status EachPage(const std::string& key_prefix, bool delimited, const OnPage& on_page) {
    std::string token;
    for (int pages = 0;; ++pages) {
      // The parameters in the order the signature's canonical query wants.
      std::string query;
      if (!token.empty()) query += "continuation-token=" + URIEncode(token, false) + "&";
      if (delimited) query += "delimiter=%2F&";
      query += "list-type=2&prefix=" + URIEncode(key_prefix, false);
      const std::string what = "list " + Name();
      TRY_ASSIGN(const Answer a, Send(Call{"GET", opt_.address.BucketURL(query), what, {}}));
      if (a.code != 200) return Fail(Failure(what, a));
      auto page = ParseListingPage(a.body);
      if (!page) return Fail(Wrap(what, page.error()));
      on_page(*page);
      if (!page->truncated) return {};
      if (page->next_token == token) {
        return Fail(Errorf("%s: the bucket gave the same continuation token twice", what));
      }
      token = page->next_token;
    }
  }

  // The error of an answer that is not the one asked for: its status, the
  // server's code and message, and what to do about the usual ones.
  Error Failure(const std::string& what, const Answer& a) const {
    const BucketError e = ParseBucketError(a.body);
    std::string text = what + ": " + StatusLine(a.code, "");
    if (!e.code.empty()) text += ": " + e.code;
    if (!e.message.empty()) text += ": " + e.message;
    if (e.code == "SignatureDoesNotMatch") {
      text += Sprintf(
          " (the server signs the request otherwise: check the secret key of access "
          "key %s, from %s)",
          opt_.credentials.access_key, opt_.credentials.source);
    } else if (e.code == "InvalidAccessKeyId") {
      text += Sprintf(" (the server knows no access key %s, from %s)", opt_.credentials.access_key,
                      opt_.credentials.source);
    } else if (e.code == "NoSuchBucket") {
      text += Sprintf(" (is -endpoint %s the server that holds bucket %s?)", opt_.address.endpoint,
                      opt_.address.bucket);
    } else if (e.code == "XAmzContentSHA256Mismatch" || e.code == "BadDigest") {
      text +=
          " (the file's bytes differ from the SHA-256 its name or a first reading gave: "
          "damaged, or changed while it was sent)";
    } else if (e.code == "AuthorizationHeaderMalformed" || e.code == "InvalidRegion") {
      text +=
          Sprintf(" (the requests are signed for region %s; give -region)", opt_.address.region);
    }
    return RetryableCode(a.code) ? Error(ErrorKind::kRetryable, text) : Error(text);
  }

  // Sends call, again after failures worth retrying. Returns the last
  // answer whatever its status; fails when none came.
  Result<Answer> Send(const Call& call) {
    std::chrono::nanoseconds wait = opt_.backoff;
    for (int attempt = 0;; ++attempt) {
      auto answer = SendOnce(call);
      const bool last = attempt >= opt_.retries;
      if (answer && (!RetryableCode(answer->code) || last)) return answer;
      if (!answer && (!Is(answer.error(), ErrorKind::kRetryable) || last)) return answer;
      (void)Context().Sleep(wait);
      wait *= 2;
    }
  }

  Result<Answer> SendOnce(const Call& call) {
    Exchange x;
    if (call.body != nullptr) {
      if (!call.body->file.empty()) {
        TRY_ASSIGN(platform::File f, platform::File::OpenReadRegular(call.body->file));
        x.file = std::move(f);
      } else {
        x.data = x.data_all = call.body->data;
      }
    }
    CURL* h = pool_.Take();
    if (h == nullptr) return Fail(Errorf("%s: libcurl cannot start a request", call.what));
    curl_slist* headers = nullptr;
    const std::string sha = call.body != nullptr ? call.body->sha256 : std::string(kEmptySha256);
    std::vector<std::string> lines = {"x-amz-content-sha256: " + sha};
    if (!opt_.credentials.session_token.empty()) {
      lines.push_back("x-amz-security-token: " + opt_.credentials.session_token);
    }
    lines.insert(lines.end(), call.headers.begin(), call.headers.end());

    for (const std::string& l : lines) headers = curl_slist_append(headers, l.c_str());

    curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, opt_.credentials.access_key.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, opt_.credentials.secret_key.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, opt_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that moves less than a byte a second for a minute has
    // stalled.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!opt_.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, opt_.ca_file.c_str());
      if (!ca_path_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_path_.c_str());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    const std::string_view method = call.method;
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &x);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.body->size));
      // Waiting for "100 Continue" costs a round trip; it pays only for a
      // large body, which a refusal (a bad signature) then does not send.
      // The header itself stays: libcurl's signing would count an emptied
      // one that is never sent.
      if (call.body->size < kExpectContinueFrom) {
        curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
      }
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    pool_.Give(h);
    curl_slist_free_all(headers);

    if (x.read_error) return Fail(Wrap(call.what, *x.read_error));
    if (x.too_large) {
      return Fail(Errorf("%s: the answer is larger than %d bytes", call.what, kMaxAnswerBody));
    }
    if (rc != CURLE_OK) {
      const std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      const std::string text = call.what + ": " + reason;
      return Fail(RetryableCurl(rc) ? Error(ErrorKind::kRetryable, text) : Error(text));
    }
    x.answer.code = static_cast<int>(code);
    x.answer.length = length;
    return std::move(x.answer);
  }

  const BucketOptions opt_;
  const std::string sigv4_;
  std::string ca_path_;
  HandlePool pool_;
  std::mutex on_put_mu_;
};

}  // namespace

Result<std::unique_ptr<StoreWriter>> OpenBucket(BucketOptions options) {
  // libcurl's global set-up, once, before any thread of the store uses it.
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) {
    return Fail(Errorf("%s: libcurl cannot be set up", options.address.Name()));
  }
  return std::unique_ptr<StoreWriter>(std::make_unique<BucketStore>(std::move(options)));
}

}  // namespace kvt::publish
