// MakeFifo: a named pipe in the file system, for tests of readers that must
// not wait on one (a FIFO's open waits for a writer, its read for data).
#pragma once

#include <filesystem>

namespace kvt::test {

// Makes a FIFO at path; false where the system has none (Windows) or the
// call failed, so that the caller can skip.
bool MakeFifo(const std::filesystem::path& path);

}  // namespace kvt::test
