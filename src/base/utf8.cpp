/*
 * Decodes, encodes and classifies Unicode text. Decode is the base: TrimSpace and ToValid step
 * through text with it, and ToValid relies on an invalid step having size 1 to move on.
 * Classification works on code points: IsPrint searches a range table, while IsSpace has its list
 * built in.
 */
#include "base/utf8.h"

#include <algorithm>

#include "base/unicode_tables.h"

namespace brenvo::utf8 {

Rune Decode(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  char32_t code;
  char32_t min;
  // The lead byte sets how many bytes follow, its own payload bits and the smallest code point
  // that length may encode. 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above
  // would pass U+10FFFF, so both are rejected.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, code = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, code = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, code = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (pos + need >= text.size()) return {};  // truncated sequence
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {};
    // Each continuation byte adds six bits: E2 80 A6 goes 0x2, 0x80, 0x2026.
    code = (code << 6) | (b & 0x3F);
  }
  // Rejects what the byte patterns let through: E0 80 AF gives 0x2F, below 0x800; ED A0 80 gives
  // the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, need + 1, true};
}

void Append(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

bool IsPrint(char32_t code) {
  using unicode::kPrintableRangeCount;
  using unicode::kPrintableRanges;
  const auto* end = kPrintableRanges + kPrintableRangeCount;
  // Finds the first range that starts after code, which leaves the one before it as the sole
  // candidate. The table must be sorted by first and free of overlaps.
  const auto* it = std::upper_bound(kPrintableRanges, end, code,
                                    [](char32_t c, const unicode::CodeRange& r) { return c < r.first; });
  if (it == kPrintableRanges) return false;
  --it;
  return code <= it->last;
}

bool IsSpace(char32_t code) {
  switch (code) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return code >= 0x2000 && code <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Rune r = Decode(text, begin);
    if (!r.valid || !IsSpace(r.code)) break;
    begin += r.size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Rune r = Decode(text, start);
    // The sequence must finish exactly at end. For C3 A9 80 the step back reaches C3, whose
    // sequence takes 2 bytes and not 3, so the stray byte stops the trimming.
    if (!r.valid || start + r.size != end || !IsSpace(r.code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ToValid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = Decode(text, i);
    if (r.valid) {
      out.append(text.substr(i, r.size));
    } else {
      // U+FFFD takes three bytes, so the result can outgrow the reserved size.
      Append(out, 0xFFFD);
    }
    i += r.size;
  }
  return out;
}

}  // namespace brenvo::utf8
