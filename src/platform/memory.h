// How the process's heap treats memory it frees.
#pragma once

namespace kvt::platform {

// Keeps freed blocks of up to tens of megabytes in the process for reuse
// instead of handing them back to the system at once. A run reads and
// copies its metadata, megabytes for a large release, several times; with
// the C library's defaults each copy is fresh memory from the system, paid
// for page by page, which made up a fifth of an up-to-date update. What the
// process holds at its peak does not change, only how long it keeps it.
// Call once at start-up, before any thread starts.
void KeepFreedMemoryForReuse();

}  // namespace kvt::platform
