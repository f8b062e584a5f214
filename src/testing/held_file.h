// HeldFile: a file kept open for reading the way a front end polling it
// through the C runtime, or a virus scanner, keeps it: on Windows without
// delete sharing, so that it can be neither replaced nor deleted while it
// is held. Elsewhere no reader stands in the way of a rename, and Hold says
// so by holding nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvt::test {

class HeldFile {
 public:
  // Opens the existing file at path and holds it until Release or the
  // object goes away; not held() where the system has no such hold or the
  // file did not open.
  static HeldFile Hold(std::string_view path);

  HeldFile() = default;
  ~HeldFile() { Release(); }
  HeldFile(HeldFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool held() const { return handle_ != kNone; }
  void Release();

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit HeldFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;
};

}  // namespace kvt::test
