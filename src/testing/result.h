// Taking a Result apart in a test: the value, failing the test on an error,
// or the error's text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/error.h"

namespace kvt::test {

// The value of r; on an error fails the calling test and returns a default.
template <typename T>
T Must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return T{};
  }
  return std::move(r).value();
}

// The error's text, or "" for a success, so a test that expects a failure
// never touches the error of a value.
template <typename T>
std::string ErrorText(const Result<T>& r) {
  return r ? "" : r.error().text();
}

}  // namespace kvt::test
