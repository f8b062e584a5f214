/*
 * Makes the pipe with mkfifo; an existing path gives false.
 */
#include <sys/stat.h>

#include "testing/fifo.h"

namespace kvt::test {

bool MakeFifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

}  // namespace kvt::test
