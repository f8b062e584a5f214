// The flags of publish that sign the release's Windows executables
// (publish/windows_signing.h): the certificate, its key and password file,
// and a timestamp server. The password itself is never a flag, so it shows
// up in no process list or shell history.
#pragma once

#include <optional>
#include <string>

#include "command.h"
#include "publish/publisher.h"

namespace kvt::kvtstore {

class WindowsSignFlags {
 public:
  void Define(FlagSet& fs);
  // Fills opt.sign_windows when -sign-windows was given; on a usage error
  // or a failure, the exit code to end with.
  std::optional<int> Get(const Command& c, publish::PublishOptions& opt) const;

 private:
  std::string cert_, key_, pass_file_, timestamp_;
};

// The line publish prints about what it signed (or would sign); empty when
// it was not asked to sign.
std::string DescribeSigning(const publish::Published& out, const publish::PublishOptions& opt);

}  // namespace kvt::kvtstore
