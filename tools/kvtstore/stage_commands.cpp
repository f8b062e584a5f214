#include "command.h"
#include "commands.h"

namespace kvt::kvtstore {

int RunSign(const Command& c, Args) { return UsageError(c, "not built yet"); }
int RunCommit(const Command& c, Args) { return UsageError(c, "not built yet"); }

}  // namespace kvt::kvtstore
