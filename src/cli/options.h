// The bootstrapper's flags, their defaults and help texts, and the usage text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"

namespace kvt::cli {

// The flag values of one run. A text flag counts as given only when its
// value is not empty.
struct Options {
  std::string dir;
  std::string store;
  std::vector<std::string> mirrors;  // every -mirror, in order; empty ones count as not given
  std::string anchor;
  std::string ca_file;
  std::string component;
  int64_t parallel = 4;
  bool json = false;
  std::chrono::nanoseconds wait{0};
  bool no_self_update = false;
  bool wait_exit = false;
  std::string auth_url;
  std::string auth_account;
  std::string channel;
  bool hold = false;
  bool offline_ok = false;
  std::string limit_rate;  // as typed; ParseByteRate reads it
};

// Binds every flag to its field of options, which must outlive flags.
void DefineFlags(FlagSet& flags, Options& options);

// The usage line, listing the words of kCommands, followed by the flag
// listing.
std::string UsageText(const FlagSet& flags);

}  // namespace kvt::cli
