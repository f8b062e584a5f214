#include "testing/fifo.h"

namespace kvt::test {

// Windows keeps its named pipes outside the file system's folders.
bool MakeFifo(const std::filesystem::path&) { return false; }

}  // namespace kvt::test
