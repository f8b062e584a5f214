#include "cli/store_setup.h"

#include <cstdio>

#include "base/byte_rate.h"
#include "base/format.h"
#include "cli/embedded_anchor.h"
#include "cli/mirror_setup.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/read_limited.h"
#include "release/updater.h"  // kMaxRootFileSize
#include "store/http_client.h"
#include "store/open_store.h"
#include "store/rate_limit.h"
#include "store/user_agent.h"

#ifndef BOOTSTRAP_DEFAULT_STORE
#error "BOOTSTRAP_DEFAULT_STORE must be defined by the build"
#endif

namespace kvt::cli {
int SetUpStore(Session& s) {
  const StoreChoice chosen =
      ChooseStore(s.install.channel, s.options.store, s.options.anchor, s.config, BOOTSTRAP_DEFAULT_STORE);
  const std::string& store = chosen.store;
  if (store.empty()) {
    return SetUpFailed(s, "missing -store (or bootstrap.json)");
  }

  // The anchor: a configured file (relative to the install folder, not the
  // working folder), else root.kvtm beside the install if anything is there,
  // else the embedded anchor, else that root.kvtm path, whose read fails.
  const std::string& configured = chosen.anchor;
  const std::string beside = s.layout.AnchorFile();
  std::string anchor_path;
  bool embedded = false;
  if (!configured.empty()) {
    anchor_path = platform::IsAbsPath(configured) ? configured : platform::JoinPath({s.root, configured});
  } else if (platform::FileExists(beside) || EmbeddedAnchor().empty()) {
    anchor_path = beside;
  } else {
    embedded = true;
  }
  if (embedded) {
    s.install.anchor = std::string(EmbeddedAnchor());
  } else {
    // The anchor is a root metadata file, so it can be no larger than one.
    auto bytes = platform::ReadFileAtMost(anchor_path, kMaxRootFileSize);
    if (!bytes) {
      return SetUpFailed(s, "trust anchor: " + bytes.error().text());
    }
    s.install.anchor = std::move(*bytes);
  }

  // Checked here, where a wrong path reads as what it is; the transport
  // itself would only meet the file at its first connection. Relative to
  // the working folder, as typed.
  std::string ca_file;
  if (!s.options.ca_file.empty()) {
    auto abs = platform::AbsPath(s.options.ca_file);
    if (!abs) return SetUpFailed(s, "-ca-file " + s.options.ca_file + ": " + abs.error().text());
    ca_file = std::move(*abs);
    if (Status ok = CheckCAFile(ca_file); !ok) {
      return SetUpFailed(s, "-ca-file " + s.options.ca_file + ": " + ok.error().text());
    }
  }

  // The cap on downloads: the flag's (checked at start-up), else the
  // configuration's, checked here, where only the commands that download
  // meet it.
  const std::string rate_text = Pick(s.options.limit_rate, s.config.limit_rate, "");
  const auto rate = ParseByteRate(rate_text);
  if (!rate) {
    return SetUpFailed(s, Sprintf("invalid limitRate %q in the configuration: %s", rate_text,
                                  rate.error().text()));
  }
  const auto rate_limit = *rate > 0 ? std::make_shared<RateLimit>(*rate) : nullptr;

  // A relative folder store is relative to the working folder, as typed.
  // Every download lands in the cache only to be hashed, decoded into the
  // version being assembled and deleted; the decoded files are what is made
  // durable, so downloads are not flushed.
  // A store that does not answer is retried for a while; whoever watches is
  // told so at once, not only when the retries are spent.
  Reporter* reporter = s.reporter.get();
  const auto on_retry = [reporter](const Error& failure, std::chrono::nanoseconds wait, int attempt,
                                   int attempts) {
    if (reporter != nullptr) reporter->Retry(failure.text(), wait, attempt, attempts);
  };
  // A channel's own files (its timestamp, rollout files, patch indexes)
  // may lie in a folder of their own; everything else is shared. Mirrors
  // are further copies of the same store, read when it fails.
  const auto notice = [reporter](std::string_view line) {
    if (reporter != nullptr) reporter->Notice(line);
  };
  auto source =
      OpenCopies(store, ChooseMirrors(s.install.channel, s.options.mirrors, s.config),
                 {.http = {.user_agent = UserAgent(kBootstrapAgentName), .ca_file = ca_file},
                  .flush_downloads = false,
                  .on_retry = on_retry,
                  .rate_limit = rate_limit},
                 s.install.channel, notice);
  if (!source) {
    return SetUpFailed(s, source.error().text());
  }
  s.install.source = std::move(*source);

  s.interrupt = std::make_unique<platform::InterruptScope>(s.interrupt_ctx);
  // A front end without a console asks for the same stop with a file. The
  // watch starts before the run's first status write, so a file created
  // once the status file shows this run is never taken for a leftover.
  s.cancel_watch =
      std::make_unique<platform::CancelFileWatch>(s.layout.CancelFile(), s.interrupt_ctx);
  s.store_ready = std::chrono::system_clock::now();
  return 0;
}

}  // namespace kvt::cli
