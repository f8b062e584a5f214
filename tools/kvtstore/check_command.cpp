#include "command.h"
#include "commands.h"

namespace kvt::kvtstore {

int RunCheck(const Command& c, Args) { return UsageError(c, "not built yet"); }

}  // namespace kvt::kvtstore
