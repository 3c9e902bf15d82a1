#pragma once
// Small text rules shared across the tree.
#include <string>
#include <string_view>

namespace brenvo {

/// `text` with ASCII letters in lower case; other bytes unchanged, so UTF-8
/// passes through whole.
inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// A system message ("Connection refused") made to follow a colon in one of
/// our lines ("connection refused"): its first letter in lower case.
inline std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

/// A system's whole sentence ("The system cannot find the file specified.\r\n")
/// made to follow a colon the same way: without its closing period and line
/// break, and with its first letter in lower case.
inline std::string ReasonFromSentence(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return LowerFirst(std::move(text));
}

/// The value of a hexadecimal digit of either case; -1 for any other byte.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The hexadecimal digit for the low four bits of `value`: upper case for
/// percent escapes, lower case for JSON's.
inline char HexDigit(unsigned value, bool upper) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0xF];
}

}  // namespace brenvo
