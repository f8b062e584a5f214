#include "cli/mirror_setup.h"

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
  options.failover = !mirrors.empty();
  TRY_ASSIGN(std::shared_ptr<Source> first, OpenStore(store, options));
  if (mirrors.empty()) return for_channel(std::move(first));

  std::vector<Mirror> copies;
  copies.push_back(Mirror{std::string(store), for_channel(std::move(first))});
  for (size_t i = 0; i < mirrors.size(); ++i) {
    options.failover = i + 1 < mirrors.size();
    auto opened = OpenMirror(mirrors[i], options);
    if (!opened) return Fail(Wrap("mirror", opened.error()));
    copies.push_back(Mirror{mirrors[i], for_channel(std::move(*opened))});
  }
  return std::shared_ptr<Source>(
      std::make_shared<MirrorSource>(std::move(copies), std::move(notice)));
}

}  // namespace kvt::cli
