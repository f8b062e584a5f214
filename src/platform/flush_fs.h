// Flushing a whole file system at once. After writing many files, one flush
// makes all of them durable, where a flush per file waits for the device
// once per file.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kvt::platform {

// Whether FlushFileSystem works here; where it does not, writers flush each
// file themselves.
bool CanFlushFileSystem();

// Writes every change made so far on the file system that holds the folder
// path (file data and folder entries alike, other processes' included) to
// stable storage. Fails where CanFlushFileSystem is false.
Status FlushFileSystem(std::string_view path);

}  // namespace kvt::platform
