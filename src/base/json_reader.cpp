#include "base/json_reader.h"

// Boost.JSON is used header-only: its implementation is compiled here, once
// for the whole program.
#include <boost/json/src.hpp>
#include <fmt/format.h>

#include "base/utf8.h"

namespace brenvo::json {

namespace {

namespace bj = boost::json;
using boost::system::error_code;

constexpr std::size_t kMaxDepth = 10000;

// Builds the value tree from the parser's events. Containers under
// construction live on a stack; a finished value is attached to its parent,
// or becomes the root.
class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Value TakeRoot() { return std::move(root_); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) { return begin(Kind::kArray); }
  bool on_array_end(std::size_t, error_code&) { return end(); }
  bool on_object_begin(error_code&) { return begin(Kind::kObject); }
  bool on_object_end(std::size_t, error_code&) { return end(); }

  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    Value v;
    v.kind = Kind::kString;
    v.string = takeText(s);
    return attach(std::move(v));
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    keys_.push_back(takeText(s));
    return true;
  }

  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, error_code&) { return number(i); }
  bool on_uint64(std::uint64_t u, bj::string_view, error_code&) {
    // The parser reports here only what does not fit a signed 64-bit integer.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return number(static_cast<std::int64_t>(u));
    return number(std::nullopt);
  }
  bool on_double(double, bj::string_view, error_code&) { return number(std::nullopt); }

  bool on_bool(bool b, error_code&) {
    Value v;
    v.kind = Kind::kBool;
    v.boolean = b;
    return attach(std::move(v));
  }
  bool on_null(error_code&) { return attach(Value{}); }

  // Comments are refused by the parse options before these are reached.
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  // Raw bytes may be invalid UTF-8 (the parser lets them through); they read
  // as U+FFFD, like the bytes the writer replaces.
  std::string takeText(bj::string_view last) {
    text_.append(last.data(), last.size());
    std::string valid = utf8::ToValid(text_);
    text_.clear();
    return valid;
  }

  bool number(std::optional<std::int64_t> integer) {
    Value v;
    v.kind = Kind::kNumber;
    v.integer = integer;
    return attach(std::move(v));
  }

  bool begin(Kind kind) {
    Value v;
    v.kind = kind;
    open_.push_back(std::move(v));
    return true;
  }

  bool end() {
    Value v = std::move(open_.back());
    open_.pop_back();
    return attach(std::move(v));
  }

  bool attach(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Value& parent = open_.back();
    if (parent.kind == Kind::kArray) {
      parent.elements.push_back(std::move(v));
    } else {
      parent.members.push_back(Member{std::move(keys_.back()), std::move(v)});
      keys_.pop_back();
    }
    return true;
  }

  Value root_;
  std::vector<Value> open_;
  std::vector<std::string> keys_;
  std::string text_;
};

// The one character after ASCII that folds onto each ASCII letter, under
// Unicode simple case folding: U+017F (long s) and U+212A (Kelvin sign).
char32_t foldToAscii(char32_t code) {
  if (code >= 'A' && code <= 'Z') return code - 'A' + 'a';
  if (code == 0x017F) return 's';
  if (code == 0x212A) return 'k';
  return code;
}

// The value's type with its article, for messages.
std::string_view describe(const Value& value) {
  switch (value.kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "a boolean";
    case Kind::kNumber: return value.integer ? "an integer" : "a number that is no 64-bit integer";
    case Kind::kString: return "a string";
    case Kind::kArray: return "an array";
    case Kind::kObject: return "an object";
  }
  return "a value";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at `pos` (which holds the backslash), or
// -1 when there is none.
int escapedUnit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// An escaped UTF-16 surrogate without its partner reads as U+FFFD, as invalid
// UTF-8 does; the parser would refuse it. The escape is replaced in place by
// \ufffd, of the same length, so that offsets stay true.
std::string_view repairLoneSurrogates(std::string_view text, std::string& storage) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character cannot end the string
      continue;
    }
    const int next = unit <= 0xDBFF ? escapedUnit(text, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a proper pair
      continue;
    }
    if (storage.empty()) {
      storage.assign(text);
      text = storage;
    }
    storage.replace(i, 6, "\\ufffd");
    i += 5;
  }
  return text;
}

}  // namespace

Result<Document> Read(std::string_view text) {
  if (IsSpaceOnly(text)) return Error("unexpected end of JSON input");
  std::string repaired;
  text = repairLoneSurrogates(text, repaired);

  bj::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxDepth;
  bj::basic_parser<TreeBuilder> parser(options);
  error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (ec == bj::error::incomplete) return Error("unexpected end of JSON input");
    return Error(fmt::format("invalid JSON at byte {}: {}", used, ec.message()));
  }
  return Document{parser.handler().TakeRoot(), used};
}

bool IsSpaceOnly(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool FoldEquals(std::string_view key, std::string_view field) {
  std::size_t k = 0;
  for (const char f : field) {
    if (k >= key.size()) return false;
    const utf8::Rune rune = utf8::Decode(key, k);
    if (!rune.valid || foldToAscii(rune.code) != foldToAscii(static_cast<unsigned char>(f))) return false;
    k += rune.size;
  }
  return k == key.size();
}

Error ReadObject(const Value& value, std::initializer_list<std::string_view> fields, const FieldReader& read) {
  if (value.kind == Kind::kNull) return {};
  if (value.kind != Kind::kObject) return Error(fmt::format("expected an object, not {}", describe(value)));
  for (const Member& member : value.members) {
    std::size_t found = fields.size();
    std::size_t index = 0;
    for (const std::string_view field : fields) {
      if (member.key == field) {
        found = index;
        break;
      }
      if (found == fields.size() && FoldEquals(member.key, field)) found = index;
      ++index;
    }
    if (found == fields.size() || member.value.kind == Kind::kNull) continue;
    if (Error err = read(found, member.value)) return err;
  }
  return {};
}

Error ReadString(const Value& value, std::string_view key, std::string& out) {
  if (value.kind != Kind::kString) return WrongType(key, "a string", value);
  out = value.string;
  return {};
}

Error ReadInt(const Value& value, std::string_view key, std::int64_t& out) {
  if (value.kind != Kind::kNumber || !value.integer) return WrongType(key, "an integer", value);
  out = *value.integer;
  return {};
}

Error ReadBool(const Value& value, std::string_view key, bool& out) {
  if (value.kind != Kind::kBool) return WrongType(key, "a boolean", value);
  out = value.boolean;
  return {};
}

Error WrongType(std::string_view key, std::string_view want, const Value& value) {
  return Error(fmt::format("field \"{}\" wants {}, not {}", key, want, describe(value)));
}

}  // namespace brenvo::json
