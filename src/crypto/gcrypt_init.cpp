#include "crypto/gcrypt_init.h"

#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kvt::crypto_internal {
namespace {

// libgcrypt writes notes of its own to standard error, such as the Windows
// entropy gatherer's advice to enable disk statistics. Our output is ours to
// word; only the library's errors and bug reports (which precede an abort)
// still reach standard error.
void LogHandler(void*, int level, const char* format, va_list args) {
  if (level < GCRY_LOG_ERROR) return;
  std::vfprintf(stderr, format, args);
}

}  // namespace

void EnsureGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_set_log_handler(LogHandler, nullptr);
    // gcry_check_version also initialises the library's subsystems; a NULL
    // argument accepts any version, since the build already pinned the API.
    if (gcry_check_version(nullptr) == nullptr) {
      std::fputs("libgcrypt failed to initialise\n", stderr);
      std::abort();
    }
    // We hold no long-term secrets in this process except the publisher's
    // signing seeds, which never leave the stack of one call; secure memory
    // would only add warnings on systems without mlock rights.
    gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

}  // namespace kvt::crypto_internal
