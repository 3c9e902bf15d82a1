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

}  // namespace brenvo
