// Eventually: for tests that wait on another process or thread, which
// needs a moment to start, open its files or end.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kvt::test {

// Whether check turns true within about five seconds, asked every 10 ms.
inline bool Eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 500; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace kvt::test
