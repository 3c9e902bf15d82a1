/*
 * Appends JSON tokens to one string as the calls come in. Keys, values and opening brackets first
 * pass beforeValue, which sets the comma and the line break from a count kept for each open
 * container. A key raises a flag that lets its value follow directly, so an object counts its keys
 * alone. Each End call must answer an earlier Begin.
 */
#include "base/json_writer.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace brenvo::json {

namespace {

void appendControlEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out.push_back(HexDigit(c >> 4, false));
  out.push_back(HexDigit(c, false));
}

// Returns false when the byte needs no escape.
bool appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '<': case '>': case '&': appendControlEscape(out, c); return true;
    default:
      if (c < 0x20) {
        appendControlEscape(out, c);
        return true;
      }
      return false;
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  // No step in the loop header: ASCII advances by one byte, anything else by the size of the
  // decoded rune.
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (!appendAsciiEscape(out, byte)) out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    const utf8::Rune rune = utf8::Decode(text, i);
    if (!rune.valid) {
      out += "\\ufffd";
    } else if (rune.code == 0x2028 || rune.code == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(rune.code));
    } else {
      out.append(text.substr(i, rune.size));
    }
    // This also steps over invalid input, so Decode must report a size of at least 1 there or the
    // loop would not end.
    i += rune.size;
  }
  out.push_back('"');
}

Writer::Writer(std::string indent) : indent_(std::move(indent)) {}

void Writer::newline(std::size_t depth) {
  if (indent_.empty()) return;
  out_.push_back('\n');
  for (std::size_t i = 0; i < depth; ++i) out_ += indent_;
}

void Writer::beforeValue() {
  // The comma and line break already went out before the key.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The count is tested before it grows: the first entry gets no comma, later ones do.
  if (counts_.back()++ > 0) out_.push_back(',');
  newline(counts_.size());
}

void Writer::open(char bracket) {
  // Must come before the push, so that the new container counts as an entry of its parent.
  beforeValue();
  out_.push_back(bracket);
  counts_.push_back(0);
}

void Writer::close(char bracket) {
  const bool empty = counts_.back() == 0;
  counts_.pop_back();
  // After the pop the depth is the parent's, which lines the bracket up with the line that opened
  // the container. An empty one closes on the same line.
  if (!empty) newline(counts_.size());
  out_.push_back(bracket);
}

void Writer::BeginObject() { open('{'); }
void Writer::EndObject() { close('}'); }
void Writer::BeginArray() { open('['); }
void Writer::EndArray() { close(']'); }

void Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_ += indent_.empty() ? ":" : ": ";
  after_key_ = true;
}

void Writer::String(std::string_view value) {
  beforeValue();
  AppendString(out_, value);
}

void Writer::Int(std::int64_t value) {
  beforeValue();
  out_ += fmt::format("{}", value);
}

void Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

}  // namespace brenvo::json
