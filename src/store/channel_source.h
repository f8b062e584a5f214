// A store as an install that follows one release channel reads it. The
// channel's own files (timestamp, rollout files, patch indexes; channel.h)
// lie under "channels/<name>/" when the store serves the channel beside its
// top-level one, or at the top level when the top level is that channel;
// everything else (roots, meta/, objects, patch files) is shared. Which of
// the two holds is found once, from whether the channel's own timestamp
// exists. Either answer is safe to believe: the refresh checks that the
// engine targets it reaches are signed for this channel (Updater::channel).
#pragma once

#include <memory>
#include <string>

#include "store/source.h"

namespace kvt {

// base read as channel's store. Safe from several threads at once, as base is.
std::shared_ptr<Source> MakeChannelSource(std::shared_ptr<Source> base, std::string channel);

}  // namespace kvt
