/*
 * Turns a file kind into a phrase for messages; kOther, like a value outside the enumerators,
 * leaves the switch and gets the general phrase.
 */
#include "platform/file_kind.h"

namespace kvt::platform {

std::string_view FileKindText(FileKind kind) {
  switch (kind) {
    case FileKind::kFile:
      return "a file";
    case FileKind::kFolder:
      return "a folder";
    case FileKind::kLink:
      return "a link";
    case FileKind::kFifo:
      return "a FIFO";
    case FileKind::kDevice:
      return "a device";
    case FileKind::kSocket:
      return "a socket";
    case FileKind::kOther:
      break;
  }
  return "a special file";
}

}  // namespace kvt::platform
