/*
 * Turns arbitrary bytes into text that can be shown in messages. Input is walked with utf8::Decode
 * and the loops advance by the size of each step, which is 1 for an invalid byte, so they end on
 * malformed input as well. Quote escapes whatever is not printable, EscapeControls changes just
 * control characters and invalid bytes, and QuoteWords chooses between back-quotes and Quote for
 * each word.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace brenvo {

namespace {

void appendEscaped(std::string& out, char32_t code) {
  switch (code) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (code < 0x20 || code == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(code));
  } else if (code < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(code));
  }
}

// A word fits in back-quotes when it holds no back-quote and only printable
// characters (tabs are allowed too).
bool fitsBackQuotes(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    const utf8::Rune r = utf8::Decode(word, i);
    if (!r.valid || r.code == '`' || (r.code != '\t' && !utf8::IsPrint(r.code)) || r.code == 0xFEFF) return false;
    i += r.size;
  }
  return true;
}

bool isControl(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text, i);
    if (!r.valid) {
      // Uses the raw byte, as an invalid Rune carries no code point.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (r.code == '"' || r.code == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.code));
    } else if (utf8::IsPrint(r.code)) {
      out.append(text.substr(i, r.size));
    } else {
      appendEscaped(out, r.code);
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

bool HasControlCharacters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text, i);
    // Invalid bytes are passed over, so a lone 0x9B gives false although EscapeControls would
    // escape it.
    if (r.valid && isControl(r.code)) return true;
    i += r.size;
  }
  return false;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text, i);
    if (!r.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (isControl(r.code)) {
      out += r.code < 0x80 ? fmt::format("\\x{:02x}", static_cast<unsigned>(r.code))
                           : fmt::format("\\u{:04x}", static_cast<unsigned>(r.code));
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string QuoteWords(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    if (fitsBackQuotes(words[i])) {
      out += "`" + words[i] + "`";
    } else {
      out += Quote(words[i]);
    }
  }
  out.push_back(']');
  return out;
}

}  // namespace brenvo
