// kvtstore check: the store as the bootstrapper sees it, for cron jobs and
// monitoring: metadata, objects and the patches offered towards the
// release. The report goes to standard output, each problem to standard
// error as a line starting "FAIL: "; the exit code is 0 only when there is
// none.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "command.h"
#include "commands.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "publish/check.h"
#include "release/rollout.h"
#include "store/ca_choice.h"
#include "store/open_store.h"
#include "store/user_agent.h"

namespace kvt::kvtstore {
namespace {

// Three days: the timestamp is the role that runs out first (a week by
// default), and a store whose re-signing job has stopped should be noticed
// with a weekend to spare, while one re-signed every few days never trips it.
constexpr auto kDefaultWarn = std::chrono::hours(72);
constexpr const char* kDefaultWarnText = "72h";

// A positive span of seconds in the largest unit that still gives at least
// two of it: "350 days", "47 hours", "5 minutes", "1 second".
std::string Span(int64_t seconds) {
  constexpr struct {
    int64_t size;
    const char* name;
  } kUnits[] = {{86400, "days"}, {3600, "hours"}, {60, "minutes"}};
  for (const auto& u : kUnits) {
    if (seconds >= 2 * u.size) return Sprintf("%d %s", seconds / u.size, u.name);
  }
  return Sprintf("%d %s", seconds, seconds == 1 ? "second" : "seconds");
}

// A count and its noun, plural unless the count is one: "1 component".
std::string Count(size_t n, const char* noun) {
  return Sprintf("%d %s%s", n, noun, n == 1 ? "" : "s");
}

std::string Expiry(const publish::RoleExpiry& r, int64_t now) {
  return Sprintf("expires %s (in %s)", Date(r.expires), Span(r.expires - now));
}

// The report's lines for standard output and its problems for standard
// error. With several copies of the store or several channels, copy names
// the one checked: a line of its own before the report, and in each
// problem. warn is -warn as the user wrote it.
void PrintReport(const publish::CheckReport& report, const std::string& warn,
                 const std::string& copy = "") {
  const std::string fail = copy.empty() ? "FAIL: " : "FAIL: " + copy + ": ";
  if (!copy.empty()) Print(stdout, copy + ":\n");
  if (!report.refresh_error.empty()) {
    Print(stderr, fail + "refresh: " + report.refresh_error + "\n");
    return;
  }
  std::string out;
  for (const publish::RoleExpiry& r : report.roles) {
    out += Sprintf("%s v%d ", r.role, r.version);
    if (r.role == "rollout" && report.rollout_share) {
      out += Sprintf("(%s of installs) ", ShareText(*report.rollout_share));
    }
    if (r.role == "engine targets") {
      out += Sprintf("(%s, %s, %s) ", report.build_id, Count(report.components, "component"),
                     Count(report.files, "file"));
    }
    out += Expiry(r, report.now) + "\n";
  }
  out += report.checked == report.objects
             ? Sprintf("objects: %d checked, %d failed\n", report.checked, report.failed)
             : Sprintf("objects: %d of %d checked, %d failed\n", report.checked, report.objects,
                       report.failed);
  // A store without patches towards this release gets no line, as before
  // patches existed.
  if (report.patch_index || report.patches_failed > 0) {
    out += report.patches_checked == report.patches
               ? Sprintf("patches: %d checked, %d failed\n", report.patches_checked,
                         report.patches_failed)
               : Sprintf("patches: %d of %d checked, %d failed\n", report.patches_checked,
                         report.patches, report.patches_failed);
  }
  Print(stdout, out);

  std::string err;
  for (const publish::RoleExpiry& r : report.roles) {
    if (!r.expiring) continue;
    err += Sprintf("%s%s v%d %s, within -warn %s\n", fail, r.role, r.version, Expiry(r, report.now),
                   warn);
  }
  for (const publish::ObjectFailure& f : report.failures) {
    err +=
        Sprintf("%s%s in component %s (%s): %s\n", fail, f.path, f.component, f.object, f.problem);
  }
  if (report.failed > report.failures.size()) {
    err += Sprintf("%s%d more objects failed\n", fail, report.failed - report.failures.size());
  }
  for (const std::string& f : report.rollout_failures) err += fail + "rollout: " + f + "\n";
  for (const publish::PatchFailure& f : report.patch_failures) {
    err += Sprintf("%spatch %s: %s\n", fail, f.patch, f.problem);
  }
  if (report.patches_failed > report.patch_failures.size()) {
    err += Sprintf("%s%d more patches failed\n", fail,
                   report.patches_failed - report.patch_failures.size());
  }
  Print(stderr, err);
}

// The timestamp version a report's refresh accepted; 0 when it failed.
uint32_t TimestampVersion(const publish::CheckReport& report) {
  for (const publish::RoleExpiry& r : report.roles) {
    if (r.role == "timestamp") return r.version;
  }
  return 0;
}

// A line for each copy whose timestamp is older than another copy's: it
// lags behind (its sync has stopped, or not caught up yet). Clients that
// read it first get the older release while its timestamp lasts; once that
// expires within -warn, the copy fails the check on its own. prefix names
// the channel when the run checks several ("channel beta: ").
std::string BehindNotes(const std::vector<std::string>& copies,
                        const std::vector<publish::CheckReport>& reports,
                        const std::string& prefix) {
  size_t newest = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    if (TimestampVersion(reports[i]) > TimestampVersion(reports[newest])) newest = i;
  }
  const uint32_t top = TimestampVersion(reports[newest]);
  std::string out;
  for (size_t i = 0; i < reports.size(); ++i) {
    const uint32_t v = TimestampVersion(reports[i]);
    if (v == 0 || v == top) continue;
    out += Sprintf("note: %s%s serves timestamp v%d, behind v%d of %s\n", prefix, copies[i], v, top,
                   copies[newest]);
  }
  return out;
}

// How a report is named when one run checks several: its copy, its channel
// or both ("mirror M, channel beta"); empty when the run checks one.
std::string ReportLabel(const std::vector<std::string>& copies, size_t copy,
                        const std::vector<std::string>& channels, size_t channel) {
  std::string label = copies.size() > 1 ? copies[copy] : "";
  if (channels.size() > 1) {
    if (!label.empty()) label += ", ";
    label += channels[channel].empty() ? "top level" : "channel " + channels[channel];
  }
  return label;
}

}  // namespace

int RunCheck(const Command& c, Args args) {
  FlagSet fs;
  std::string store;
  std::string anchor_path;
  std::chrono::nanoseconds warn = kDefaultWarn;
  int64_t sample = 0;
  bool objects = true;
  int64_t threads = 4;
  fs.String("store", &store, "the store: a folder, or an http:// or https:// base URL");
  fs.String("anchor", &anchor_path,
            "the trust anchor: a root file as shipped with clients (such as the store's "
            "root/1.kvtm)");
  fs.Duration("warn", &warn,
              "fail when a role's metadata expires within this time, such as 2d or 36h (default "
              "72h)",
              DurationUnits::kWithDays);
  std::string ca_file;
  fs.String("ca-file", &ca_file,
            "PEM file of CA certificates an HTTPS store may also chain to, besides the system's "
            "(default: CURL_CA_BUNDLE, else SSL_CERT_FILE and SSL_CERT_DIR, when set)");
  fs.Int("sample", &sample,
         "read only N objects chosen at random, plus each component's entry, and N of the "
         "patches (0: every object and patch)");
  fs.Bool("objects", &objects,
          "read and check the objects and patches (-objects=false: metadata and the patch index "
          "only)");
  fs.Int("threads", &threads, "objects read at once");
  std::vector<std::string> channels;
  fs.Strings("channel", &channels,
             "the release channel to check (default: the store's top level); repeatable, each "
             "checked in turn");
  std::vector<std::string> mirrors;
  fs.Strings(
      "mirror", &mirrors,
      "another copy of the store (a folder or URL), checked after it the same way; repeatable");
  std::vector<std::string> rest;
  if (auto code = ParseFlags(c, fs, args, rest)) return *code;
  if (store.empty() || anchor_path.empty() || !rest.empty()) {
    return UsageError(c, "want -store and -anchor and no arguments");
  }
  if (sample < 0) return UsageError(c, "-sample must not be negative");
  if (sample > 0 && !objects) return UsageError(c, "-sample and -objects=false exclude each other");
  if (warn.count() < 0) return UsageError(c, "-warn must not be negative");
  if (threads < 1 || threads > 64) return UsageError(c, "-threads must be from 1 to 64");

  auto anchor = platform::ReadFile(anchor_path);
  if (!anchor) return Failed(Wrap("trust anchor", anchor.error()));
  auto ca = ChooseCA(ca_file, platform::CurrentEnvironment());
  if (!ca) return Failed(ca.error());
  const std::string given_warn = fs.GivenText("warn");
  const std::string warn_text = given_warn.empty() ? kDefaultWarnText : given_warn;
  // The store is opened as the bootstrapper opens it, under kvtstore's own
  // User-Agent. Objects are downloaded only to be hashed and deleted, so
  // they are not flushed to the device. Each mirror is a store of its own
  // here, checked as thoroughly as the store, so that a client that reads
  // any of them first finds it sound.
  const StoreOptions options{.http = {.user_agent = UserAgent(kKvtstoreAgentName),
                                      .ca_file = ca->ca_file,
                                      .ca_dir = ca->ca_dir},
                             .flush_downloads = false};
  std::vector<std::shared_ptr<Source>> sources;
  std::vector<std::string> labels;
  auto source = OpenStore(store, options);
  if (!source) return Failed(source.error());
  sources.push_back(std::move(*source));
  labels.push_back("store " + store);
  for (const std::string& m : mirrors) {
    if (m.empty()) continue;
    auto opened = OpenMirror(m, options);
    if (!opened) return Failed(Wrap("mirror", opened.error()));
    sources.push_back(std::move(*opened));
    labels.push_back("mirror " + m);
  }

  publish::CheckOptions opt;
  opt.anchor = std::move(*anchor);
  opt.sample = objects ? (sample > 0 ? sample : -1) : 0;
  opt.threads = static_cast<int>(threads);
  opt.warn = std::chrono::duration_cast<std::chrono::seconds>(warn);
  // Each channel has a timestamp of its own to renew, so a cron job that
  // names them all fails when any of them is about to run out.
  if (channels.empty()) channels.emplace_back();
  bool ok = true;
  bool first = true;
  for (size_t ch = 0; ch < channels.size(); ++ch) {
    opt.channel = channels[ch];
    std::vector<publish::CheckReport> reports;
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!first) Print(stdout, "\n");
      first = false;
      const std::string label = ReportLabel(labels, i, channels, ch);
      opt.store = sources[i].get();
      auto report = publish::CheckStore(Context(), opt);
      if (!report) return Failed(label.empty() ? report.error() : Wrap(label, report.error()));
      PrintReport(*report, warn_text, label);
      ok = ok && report->Ok();
      reports.push_back(std::move(*report));
    }
    if (reports.size() > 1) {
      const std::string prefix = channels.size() > 1 ? ReportLabel({}, 0, channels, ch) + ": " : "";
      Print(stdout, BehindNotes(labels, reports, prefix));
    }
  }
  return ok ? 0 : kExitFailure;
}

}  // namespace kvt::kvtstore
