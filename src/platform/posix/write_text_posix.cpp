// POSIX: a terminal takes UTF-8 as it is.
#include "platform/write_text.h"

namespace kvt::platform {

void WriteText(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace kvt::platform
