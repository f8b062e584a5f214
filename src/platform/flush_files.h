// Flushing a batch of files and folders: what one run wrote is made durable
// by flushing exactly those files' data and the folders that name them,
// several at once, so that the waits for the device overlap. Unlike a flush
// of the whole file system, nothing here waits for what other programs have
// written to the same disk and not yet flushed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::platform {

// Whether flushing a file takes write access to it. On Windows it does, so
// a file that another program holds open without sharing writes (a
// scanner), or a hard link of a running program, cannot be flushed by its
// name, only through a handle that wrote it; elsewhere reading is enough.
bool FlushNeedsWriteAccess();

// Starts writing the file's data to the device and returns without waiting,
// so that a FlushFiles of it later has little left to wait for. Only a hint:
// where the system has no such call, or the call fails, nothing happens.
void StartFlush(std::string_view path);

// Writes each file's data (with what reading it back needs: its size and
// where its bytes lie) and each folder's entries to stable storage, side by
// side on many threads, and returns once all are. Where the system cannot
// flush a folder on its own (Windows, whose renames here are written
// through) folders need nothing, and neither does a file system that has
// nothing to flush (it reports that flushing is not supported). Either list
// may be empty. A failure names its path; the flushes not yet started then
// are left undone.
Status FlushFiles(std::span<const std::string> files, std::span<const std::string> folders);

// One file of FlushFiles, and one folder.
Status FlushFileData(std::string_view path);
Status FlushFolder(std::string_view path);

}  // namespace kvt::platform
