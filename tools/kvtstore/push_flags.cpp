/*
 * Turns the push flags into a bucket connection, uploads a store folder through it, then reads the
 * bucket back over the URL clients use. Push settles address, region, endpoint, CA file and
 * credentials in that order, and a flag value it cannot use ends in a usage error before the
 * bucket is opened. After the upload it prints what went where and runs CheckChannel for the top
 * level and for each channel the push reported. The two functions at the end serve commands that
 * change a store: one refuses flags that cannot go with a push, the other pushes once the change
 * is in.
 */
#include "push_flags.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "publish/bucket_store.h"
#include "publish/check.h"
#include "publish/folder_store.h"
#include "publish/push.h"
#include "store/open_store.h"
#include "store/user_agent.h"

namespace kvt::kvtstore {
namespace {

using namespace kvt::publish;

// How many objects (besides each component's entry) and patches the check
// after a push reads back: enough to catch a bucket that serves other
// bytes, few enough that a push does not download the release again.
// kvtstore check reads every one.
constexpr int64_t kCheckSample = 16;

// End the process after this many uploads, the way a kill would, so tests
// can cut a push short at a chosen point.
constexpr const char* kEndAfterPutsVariable = "KVTSTORE_TEST_END_AFTER_PUTS";

// An unset variable and one set to nothing both come out as "", so callers need only test empty().
std::string Env(const std::vector<std::string>& env, const char* name) {
  return platform::FindEnv(env, name).value_or("");
}

// 3400000 -> "3.4 MB".
std::string Size(int64_t bytes) {
  if (bytes < 1000) return Sprintf("%d bytes", bytes);
  constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  // The first division makes the value KB, which is why u = 0 names KB. 3400000 becomes 3400, then
  // 3.4 with u = 1, so "3.4 MB". The bound u < 3 keeps the index inside kUnits, so 5000 TB stays
  // "5000.0 TB".
  double v = static_cast<double>(bytes) / 1000;
  int u = 0;
  while (v >= 1000 && u < 3) {
    v /= 1000;
    ++u;
  }
  return Sprintf("%.1f %s", v, kUnits[u]);
}

// "1 patch", "2 patches".
std::string Plural(int64_t n, const char* one, const char* many) {
  return Sprintf("%d %s", n, n == 1 ? one : many);
}

// The separator goes in front of a part once out holds text, so there is none at either end and an
// empty list gives "".
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// What a push sent, or would send: "uploaded 12 objects (3.4 MB), ... to
// s3://b/p; 188 objects already there".
std::string Describe(const PushReport& r, const std::string& bucket, const std::string& store,
                     bool dry_run) {
  std::string text;
  if (!r.Changed()) {
    text = Sprintf("%s already holds every file of %s (%s, timestamp v%d)\n", bucket, store,
                   Plural(r.objects_present, "object", "objects"), r.timestamp_version);
  } else {
    // A kind with no files is skipped, so a push of metadata alone does not print "0 objects". The
    // entries of roots and timestamps are ready-made texts and go in as they are.
    std::vector<std::string> parts;
    if (r.objects.files > 0) {
      parts.push_back(
          Sprintf("%s (%s)", Plural(r.objects.files, "object", "objects"), Size(r.objects.bytes)));
    }
    if (r.patches.files > 0) {
      parts.push_back(
          Sprintf("%s (%s)", Plural(r.patches.files, "patch", "patches"), Size(r.patches.bytes)));
    }
    if (r.metadata.files > 0)
      parts.push_back(Plural(r.metadata.files, "metadata file", "metadata files"));
    parts.insert(parts.end(), r.roots.begin(), r.roots.end());
    parts.insert(parts.end(), r.timestamps.begin(), r.timestamps.end());
    // With 188 objects and 4 patches present the line ends "; 188 objects and 4 patches already
    // there". With neither, nothing is added.
    std::vector<std::string> there;
    if (r.objects_present > 0) there.push_back(Plural(r.objects_present, "object", "objects"));
    if (r.patches_present > 0) there.push_back(Plural(r.patches_present, "patch", "patches"));
    text =
        Sprintf("%s %s to %s", dry_run ? "dry run: would upload" : "uploaded", Join(parts), bucket);
    if (!there.empty()) {
      std::string held = there[0];
      if (there.size() > 1) held += " and " + there[1];
      text += "; " + held + " already there";
    }
    text += "\n";
  }
  // This note follows either outcome above. It names three files at most: for five left out it
  // gives "5 files", three names and ", ...". The min keeps the end iterator inside the vector
  // when there are fewer than three.
  if (!r.left_out.empty()) {
    std::vector<std::string> first(r.left_out.begin(),
                                   r.left_out.begin() + std::min<size_t>(r.left_out.size(), 3));
    text += Sprintf("note: left out %s that no store holds: %s%s\n",
                    Plural(static_cast<int64_t>(r.left_out.size()), "file", "files"), Join(first),
                    r.left_out.size() > 3 ? ", ..." : "");
  }
  return text;
}

// The check of one channel of the bucket over url; prints its outcome and
// returns whether it passed.
bool CheckChannel(Source& source, const std::string& url, const std::string& anchor,
                  const std::string& channel, uint32_t pushed_version) {
  CheckOptions opt;
  opt.store = &source;
  opt.anchor = anchor;
  opt.sample = kCheckSample;
  opt.channel = channel;
  const std::string where = channel.empty() ? url : url + " (channel " + channel + ")";
  // A check that could not run and a refresh that failed both return before the summary, since
  // there are no counts worth printing then.
  auto report = CheckStore(Context(), opt);
  if (!report) {
    Print(stderr, Sprintf("FAIL: %s: %s\n", where, report.error().text()));
    return false;
  }
  if (!report->refresh_error.empty()) {
    Print(stderr, Sprintf("FAIL: %s: refresh: %s\n", where, report->refresh_error));
    return false;
  }
  std::string versions;
  uint32_t served = 0;
  // Only these two roles are printed. served stays 0 when the report has no timestamp role.
  for (const RoleExpiry& r : report->roles) {
    if (r.role == "timestamp") served = r.version;
    if (r.role == "timestamp" || r.role == "engine targets") {
      versions += Sprintf("%s%s v%d", versions.empty() ? "" : ", ", r.role, r.version);
    }
  }
  std::string line = Sprintf("checked %s as clients read it: %s (%s), %d of %d objects", where,
                             versions, report->build_id, report->checked, report->objects);
  if (report->patch_index)
    line += Sprintf(" and %d of %d patches", report->patches_checked, report->patches);
  // Object, patch and rollout failures add up to one number, and that number alone decides the
  // return value.
  const size_t failed = report->failed + report->patches_failed + report->rollout_failures.size();
  line += Sprintf(" read back, %d failed\n", failed);
  // An older timestamp is a note, not a failure. If v12 was pushed and v11 is served, the check
  // can still pass. Callers pass 0 as pushed_version to skip the comparison, as Push does for
  // channels.
  if (channel.empty() && pushed_version != 0 && served != pushed_version) {
    line += Sprintf(
        "note: %s serves timestamp v%d, not v%d yet: a cache in front of the bucket "
        "keeps the old one for its max-age\n",
        url, served, pushed_version);
  }
  Print(stdout, line);
  std::string err;
  for (const ObjectFailure& f : report->failures) {
    err += Sprintf("FAIL: %s: %s in component %s (%s): %s\n", where, f.path, f.component, f.object,
                   f.problem);
  }
  for (const PatchFailure& f : report->patch_failures) {
    err += Sprintf("FAIL: %s: patch %s: %s\n", where, f.patch, f.problem);
  }
  for (const std::string& f : report->rollout_failures) {
    err += Sprintf("FAIL: %s: rollout: %s\n", where, f);
  }
  Print(stderr, err);
  return failed == 0;
}

}  // namespace

void PushFlags::Define(FlagSet& fs, const std::string& bucket_flag) {
  // Kept so that Push can name the flag the user typed, -to or -push, when the bucket URL does not
  // parse.
  bucket_flag_ = bucket_flag;
  const bool own = bucket_flag == "to";
  // On the commands that change a store, the rest only go with -push.
  const std::string with = own ? "" : "with -push, ";
  fs.String(bucket_flag, &to_,
            own ? "the bucket and prefix to upload the store to: s3://BUCKET/PREFIX"
                : "then upload the store to this bucket and prefix, s3://BUCKET/PREFIX, as "
                  "kvtstore push does");
  fs.String("endpoint", &endpoint_,
            with +
                "the bucket's server, such as http://127.0.0.1:7480 (default: "
                "AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL, else the region's endpoint at AWS)");
  fs.String("region", &region_,
            with +
                "the region requests are signed for (default: AWS_REGION, "
                "AWS_DEFAULT_REGION, the profile's, else us-east-1)");
  fs.String("profile", &profile_,
            with +
                "the profile of ~/.aws/credentials to sign with (default: AWS_ACCESS_KEY_ID "
                "and AWS_SECRET_ACCESS_KEY, else AWS_PROFILE or default)");
  fs.String("public-url", &public_url_,
            with +
                "where clients read the bucket, checked after the upload (default: the "
                "bucket's own URL at the endpoint)");
  fs.String("ca-file", &ca_file_,
            with +
                "a PEM file of authorities the endpoint and the public URL may chain to "
                "(default: AWS_CA_BUNDLE), besides the system's");
  fs.Bool("virtual-host", &virtual_host_,
          with +
              "address the bucket as a host name (https://BUCKET.host/) rather than in the "
              "path");
}

int PushFlags::Push(const Command& c, const std::string& store, bool dry_run) const {
  auto address = ParseBucketURL(to_);
  if (!address) return UsageError(c, "-" + bucket_flag_ + " " + address.error().text());
  const std::vector<std::string> env = platform::CurrentEnvironment();
  // The region has to be settled before the endpoint, because ProviderEndpoint below builds its
  // address from it.
  address->region = FindRegion(env, region_, profile_);
  std::string endpoint = endpoint_;
  // The flag wins, then the S3 variable, then the general one: each is read only while endpoint is
  // still empty.
  for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    if (endpoint.empty()) endpoint = Env(env, name);
  }
  address->virtual_host = virtual_host_;
  if (endpoint.empty()) {
    // The provider's endpoints want the bucket in the host name.
    endpoint = ProviderEndpoint(address->region);
    // This overrides the -virtual-host value set just above, so it must come after it. An endpoint
    // given by flag or variable keeps the flag's value.
    address->virtual_host = true;
  }
  auto parsed = ParseEndpoint(endpoint);
  if (!parsed) return UsageError(c, parsed.error().text());
  address->endpoint = *parsed;
  const std::string ca_file = ca_file_.empty() ? Env(env, "AWS_CA_BUNDLE") : ca_file_;
  // An unusable file is reported here, before any upload. The same path is used again below for
  // reading the bucket back, so both connections accept the same authorities.
  if (!ca_file.empty()) {
    if (Status ok = CheckCAFile(ca_file); !ok) {
      return UsageError(c, Sprintf("-ca-file %s: %s", ca_file, ok.error().text()));
    }
  }
  auto credentials = FindCredentials(env, profile_);
  if (!credentials) return Failed(credentials.error());

  BucketOptions options;
  // The address is copied because its Name and BaseURL are needed after the upload; the
  // credentials are moved because nothing below reads them.
  options.address = *address;
  options.credentials = std::move(*credentials);
  options.ca_file = ca_file;
  options.user_agent = UserAgent(kKvtstoreAgentName);
  if (const std::string end = Env(env, kEndAfterPutsVariable); !end.empty()) {
    const int64_t limit = std::atoll(end.c_str());
    // Copies of the callback share this one counter through the shared_ptr, and the atomic keeps
    // the count right if uploads report from several threads.
    auto done = std::make_shared<std::atomic<int64_t>>(0);
    options.on_put = [limit, done](std::string_view, int64_t) {
      // With a limit of 3 the third call ends the process. _Exit runs no destructors or exit
      // handlers, so nothing gets a chance to tidy up, as with a real kill; 137 is the status a
      // shell gives for one (128 + 9).
      if (++*done >= limit) std::_Exit(137);
    };
  }
  auto bucket = OpenBucket(std::move(options));
  if (!bucket) return Failed(bucket.error());
  FolderStore folder(store);
  auto pushed = PushStore(folder, **bucket, PushOptions{dry_run, SayWaitingForStore});
  if (!pushed) return Failed(Wrap("push", pushed.error()));
  // Printed before the check, so the user learns what was uploaded even when the check then fails.
  Print(stdout, Describe(*pushed, address->Name(), store, dry_run));
  // A dry run sent nothing, so there is no new state to read back.
  if (dry_run) return 0;

  const std::string url = public_url_.empty() ? address->BaseURL() : public_url_;
  // The trust anchor comes from the local store folder and not from the bucket, so the bucket is
  // judged against a root it did not supply itself.
  auto anchor = platform::ReadFile(StorePath(store, "root/1.kvtm"));
  if (!anchor) return Failed(Wrap("trust anchor", anchor.error()));
  const StoreOptions store_options{
      .http = {.user_agent = UserAgent(kKvtstoreAgentName), .ca_file = ca_file},
      .flush_downloads = false};
  auto source = OpenStore(url, store_options);
  if (!source) return Failed(Wrap("-public-url", source.error()));
  // Only the top level is compared with the pushed timestamp version; the channels below pass 0.
  bool ok = CheckChannel(**source, url, *anchor, "", pushed->timestamp_version);
  for (const std::string& ch : pushed->channels) {
    // CheckChannel stands to the left of && so that it runs for every channel. With ok first, one
    // failure would skip the remaining channels and their FAIL lines.
    ok = CheckChannel(**source, url, *anchor, ch, 0) && ok;
  }
  // The upload is not undone here: the exit code reports that clients cannot read the bucket
  // properly, not that nothing was sent.
  if (!ok) {
    Print(stderr,
          Sprintf("kvtstore: %s does not serve the store as clients need it (FAIL lines above)%s\n",
                  url,
                  public_url_.empty() ? "; give -public-url when clients read it elsewhere" : ""));
    return kExitFailure;
  }
  return 0;
}

std::optional<int> CheckPushTarget(const Command& c, const PushFlags& push,
                                   const TargetFlags& target) {
  if (push.Wanted() && (target.dry_run || !target.stage.empty())) {
    return UsageError(c, "-push uploads a change made in the store: not with -stage or -dry-run");
  }
  return std::nullopt;
}

int PushAfter(const Command& c, const PushFlags& push, const std::string& store, bool committed) {
  // No bucket named or no change made counts as success. Otherwise the push's exit code becomes
  // the command's, so a command can end in failure although its change is already in the store.
  if (!push.Wanted() || !committed) return 0;
  return push.Push(c, store, false);
}

}  // namespace kvt::kvtstore
