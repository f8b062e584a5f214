#include "platform/memory.h"

namespace kvt::platform {

// The Windows heap already keeps freed blocks for reuse.
void KeepFreedMemoryForReuse() {}

}  // namespace kvt::platform
