// Helpers of assembling a version that other operations share.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kvt {

// "game/" and the version in decimal: the folder of an installed version,
// as current.json records it.
std::string versionDir(uint32_t version);

// Copies src to dst through dst + ".kvt-tmp" and a rename, so dst is never
// seen half-written. Not flushed: the copy is only a stand-in for a link.
Status copyFile(const std::string& src, const std::string& dst);

}  // namespace kvt
