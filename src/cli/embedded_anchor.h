// The trust anchor compiled into this build, if any, and the note that
// travels with it.
#pragma once

#include <string_view>

namespace kvt::cli {

// The bytes embedded as anchor/engine-root.kvtm; empty in a build without one.
std::string_view EmbeddedAnchor();

// What the embedded file is and how a channel produces it.
std::string_view EmbeddedAnchorNote();

}  // namespace kvt::cli
