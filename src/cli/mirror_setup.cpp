/*
 * Opens an engine store together with its mirrors and hands back one source to read from. Without
 * mirrors that is the store's own source, otherwise a MirrorSource over the store and then its
 * mirrors. An open that fails ends the whole set-up, even when other copies opened.
 */
#include "cli/mirror_setup.h"

#include <chrono>
#include <vector>

#include "store/channel_source.h"

namespace kvt::cli {

Result<std::shared_ptr<Source>> OpenCopies(std::string_view store,
                                           std::span<const std::string> mirrors,
                                           StoreOptions options, const std::string& channel,
                                           MirrorSource::Notice notice) {
  // A channel's own files lie under channels/NAME/ in every copy alike.
  const auto for_channel = [&channel](std::shared_ptr<Source> source) {
    return channel.empty() ? source : MakeChannelSource(std::move(source), channel);
  };
  if (mirrors.empty()) {
    TRY_ASSIGN(std::shared_ptr<Source> only, OpenStore(store, options));
    return for_channel(std::move(only));
  }
  // Options for copy i: which copy a retry is about is part of the news.
  const auto options_of = [&options, count = mirrors.size() + 1](size_t i, std::string_view name) {
    StoreOptions o = options;
    // With two mirrors count is 3, so copies 0 and 1 have another to fall over to and copy 2 does
    // not.
    o.failover = i + 1 < count;
    if (options.on_retry) {
      // Wrapped only when a callback is set, since a wrapper around an empty one would look
      // callable. It holds copies of the callback and label because it outlives this call.
      o.on_retry = [inner = options.on_retry, label = MirrorSource::LabelOf(i, name)](
                       const Error& failure, std::chrono::nanoseconds wait, int attempt,
                       int attempts) { inner(Wrap(label, failure), wait, attempt, attempts); };
    }
    return o;
  };
  TRY_ASSIGN(std::shared_ptr<Source> first, OpenStore(store, options_of(0, store)));

  std::vector<Mirror> copies;
  copies.push_back(Mirror{std::string(store), for_channel(std::move(first))});
  for (size_t i = 0; i < mirrors.size(); ++i) {
    // The store is copy 0, so mirrors[i] is copy i + 1.
    auto opened = OpenMirror(mirrors[i], options_of(i + 1, mirrors[i]));
    if (!opened) return Fail(Wrap("mirror", opened.error()));
    copies.push_back(Mirror{mirrors[i], for_channel(std::move(*opened))});
  }
  return std::shared_ptr<Source>(
      std::make_shared<MirrorSource>(std::move(copies), std::move(notice)));
}

}  // namespace kvt::cli
