#include "testing/held_file.h"

namespace kvt::test {

// An open file does not keep a rename from replacing its name here.
HeldFile HeldFile::Hold(std::string_view) { return HeldFile(); }

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

void HeldFile::Release() { handle_ = kNone; }

}  // namespace kvt::test
