#pragma once
// Small UTF-8 and Unicode helpers shared by the quoting, JSON and hostname code.
#include <cstdint>
#include <string>
#include <string_view>

namespace brenvo::utf8 {

/// One decoded step: the code point and how many bytes it took. An invalid or
/// truncated sequence yields `valid == false` with `size == 1`.
struct Rune {
  char32_t code = 0;
  std::size_t size = 1;
  bool valid = false;
};

/// Decodes the sequence that starts at `pos` (which must be < text.size()).
Rune Decode(std::string_view text, std::size_t pos);

/// Appends the UTF-8 encoding of `code` (which must be a valid scalar value).
void Append(std::string& out, char32_t code);

/// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t code);

/// True for the code points with the Unicode White_Space property.
bool IsSpace(char32_t code);

/// Removes leading and trailing Unicode white space; nothing else changes.
std::string_view TrimSpace(std::string_view text);

/// Replaces every byte that is not part of a valid sequence by U+FFFD.
std::string ToValid(std::string_view text);

}  // namespace brenvo::utf8
