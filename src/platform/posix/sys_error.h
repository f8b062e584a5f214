// Turns an errno value into an Error: "<op> <path>: <reason>", with the
// not-found kind for ENOENT and ENOTDIR and the disk-full kind for ENOSPC,
// EDQUOT and EFBIG. Internal to the POSIX seam.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt::platform {

inline Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Reasons read as part of a sentence: "open x: no such file or directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += reason;
  ErrorKind kind = ErrorKind::kPlain;
  if (err == ENOENT || err == ENOTDIR) kind = ErrorKind::kNotFound;
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) kind = ErrorKind::kDiskFull;
  return Error(kind, std::move(text));
}

}  // namespace kvt::platform
