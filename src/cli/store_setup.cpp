#include "cli/store_setup.h"

#include "cli/embedded_anchor.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/read_limited.h"
#include "release/updater.h"  // kMaxRootFileSize
#include "store/open_store.h"
#include "store/user_agent.h"

#ifndef BOOTSTRAP_DEFAULT_STORE
#error "BOOTSTRAP_DEFAULT_STORE must be defined by the build"
#endif

namespace kvt::cli {

int SetUpStore(Session& s) {
  const std::string store = Pick(s.options.store, s.config.store, BOOTSTRAP_DEFAULT_STORE);
  if (store.empty()) {
    return SetUpFailed(s, "missing -store (or bootstrap.json)");
  }

  // The anchor: a configured file (relative to the install folder, not the
  // working folder), else root.kvtm beside the install if anything is there,
  // else the embedded anchor, else that root.kvtm path, whose read fails.
  const std::string configured = Pick(s.options.anchor, s.config.anchor, "");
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

  // A relative folder store is relative to the working folder, as typed.
  // Every download lands in the cache only to be hashed, decoded into the
  // version being assembled and deleted; the decoded files are what is made
  // durable, so downloads are not flushed.
  auto source = OpenStore(
      store, {.http = {.user_agent = UserAgent(kBootstrapAgentName)}, .flush_downloads = false});
  if (!source) {
    return SetUpFailed(s, source.error().text());
  }
  s.install.source = std::move(*source);

  s.interrupt = std::make_unique<platform::InterruptScope>(s.interrupt_ctx);
  s.store_ready = std::chrono::system_clock::now();
  return 0;
}

}  // namespace kvt::cli
