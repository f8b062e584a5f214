// JsonWriter: writes JSON text by the program's conventions, which every file
// and line it writes follows: members in the order the caller writes them,
// strings with <, >, & and U+2028/U+2029 escaped and invalid UTF-8 replaced
// by U+FFFD, floating-point numbers in their shortest form (plain from 1e-6 up
// to 1e21, with an exponent outside). Compact by default; indented when asked.
// Not thread-safe; one writer per document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvt {

class JsonWriter {
 public:
  // indent: spaces per nesting level; 0 writes compact JSON.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next member; must be followed by one value.
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // Member shorthands: key and value.
  JsonWriter& Member(std::string_view key, std::string_view value) { return Key(key).String(value); }
  JsonWriter& Member(std::string_view key, const char* value) { return Key(key).String(value); }
  JsonWriter& Member(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JsonWriter& Member(std::string_view key, int value) { return Key(key).Int(value); }
  JsonWriter& Member(std::string_view key, uint32_t value) { return Key(key).Uint(value); }
  JsonWriter& Member(std::string_view key, uint64_t value) { return Key(key).Uint(value); }
  JsonWriter& Member(std::string_view key, double value) { return Key(key).Double(value); }
  JsonWriter& Member(std::string_view key, bool value) { return Key(key).Bool(value); }

  // The text written so far.
  const std::string& str() const { return out_; }

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  void NewLine(size_t depth);

  struct Level {
    bool empty = true;
  };
  int indent_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// Appends v in the shortest form that reads back to the same double.
void AppendJsonDouble(std::string& out, double v);

}  // namespace kvt
