/*
 * Fills message templates and quotes text for them. Format walks the template once, copies plain
 * characters and gives each placeholder the next argument. The argument's stored kind picks the
 * conversion; the verb only refines it, for .1f on floating-point numbers and for q and x on text.
 * Quote, which also serves %q, decodes UTF-8 one character at a time and escapes what IsPrintable
 * turns down.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace kvt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable as the quoting rules see it: graphic characters and the ASCII
// blank. Control, format, separator (other than U+0020), private-use and
// non-character code points are escaped.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  // The rest below U+0300 is printable, so common text skips the range tests that follow.
  if (r < 0x0300) return true;
  if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  // The mask finds the last two code points of every plane: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors' plane, private use
  return true;
}

// Writes the highest digit first and pads with zeros: v = 0x1B with 4 digits gives 001b. Bits
// above the requested digits are dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      // Moves on by a single byte, so decoding starts afresh at the next one and no valid
      // character after a bad byte is lost.
      text.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    text.remove_prefix(d.width);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      AppendRune(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

std::string Format(std::string_view tmpl, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    // A percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 >= tmpl.size()) {
      out += c;
      continue;
    }
    std::string_view verb = tmpl.substr(i + 1, 1);
    if (tmpl.substr(i + 1, 3) == ".1f") verb = tmpl.substr(i + 1, 3);
    // Leaves i on the verb's last character, and the loop's own step moves past it. For "%.1f" i
    // advances by 3, from the percent sign to the f.
    i += verb.size();
    // Handled before the argument check, because %% uses up no argument.
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = *next++;
    char buf[64];
    switch (a.kind_) {
      case FormatArg::kSigned:
        // to_chars writes no terminating zero; the end pointer it returns marks where the digits
        // stop.
        out.append(buf, std::to_chars(buf, buf + sizeof buf, a.i_).ptr);
        break;
      case FormatArg::kUnsigned:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, a.u_).ptr);
        break;
      case FormatArg::kFloat:
        if (verb == ".1f") {
          out.append(buf, std::to_chars(buf, buf + sizeof buf, a.f_, std::chars_format::fixed, 1).ptr);
        } else {
          out.append(buf, std::to_chars(buf, buf + sizeof buf, a.f_).ptr);
        }
        break;
      case FormatArg::kText:
        if (verb == "q") {
          out += Quote(a.text_);
        } else if (verb == "x") {
          for (unsigned char b : a.text_) AppendHex(out, b, 2);
        } else {
          out += a.text_;
        }
        break;
    }
  }
  return out;
}

}  // namespace kvt
