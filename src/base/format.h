// Message formatting with the placeholders every message of the program uses:
// %d a decimal integer, %s text unchanged, %q text quoted with escapes, %w an
// error's text, %v any value in its plain form, %x lower-case hex of text,
// %.1f a number with one digit after the point, %% a percent sign.
// Pure functions; safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kvt {

// One value for Format; built implicitly from integers, floating-point
// numbers, text and errors.
class FormatArg {
 public:
  template <std::signed_integral T>
  FormatArg(T v) : kind_(kSigned), i_(v) {}
  template <std::unsigned_integral T>
  FormatArg(T v) : kind_(kUnsigned), u_(v) {}
  FormatArg(bool v) : kind_(kText), text_(v ? "true" : "false") {}
  FormatArg(double v) : kind_(kFloat), f_(v) {}
  FormatArg(std::string_view v) : kind_(kText), text_(v) {}
  FormatArg(const std::string& v) : kind_(kText), text_(v) {}
  FormatArg(const char* v) : kind_(kText), text_(v) {}
  FormatArg(const Error& e) : kind_(kText), text_(e.text()) {}

 private:
  friend std::string Format(std::string_view, std::initializer_list<FormatArg>);
  enum Kind { kSigned, kUnsigned, kFloat, kText };
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view text_;
};

// Fills the template's placeholders with args in order. A placeholder without
// a value prints as "%!d(MISSING)"; extra values are ignored.
std::string Format(std::string_view tmpl, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string Sprintf(std::string_view tmpl, const Args&... args) {
  return Format(tmpl, {FormatArg(args)...});
}

// Text in double quotes: printable characters as they are; quote, backslash
// and control characters escaped (\n, \t, \x01, \u2028, ...); each byte of
// invalid UTF-8 as \xNN.
std::string Quote(std::string_view text);

// An Error whose text is the filled template.
template <typename... Args>
Error Errorf(std::string_view tmpl, const Args&... args) {
  return Error(Sprintf(tmpl, args...));
}

// The security failure of the given kind whose message is the filled template.
template <typename... Args>
Error SecErr(Failure kind, std::string_view tmpl, const Args&... args) {
  return Error::Security(kind, Sprintf(tmpl, args...));
}

}  // namespace kvt
