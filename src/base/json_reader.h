#pragma once
// The one JSON reader of the program. It keeps every object member in
// document order, duplicates included, so that the record decoders can apply
// the wire's rules themselves (the later key wins, keys match regardless of
// letter case, unknown keys are ignored, null leaves a field alone).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace brenvo::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member;

/// One parsed JSON value. Texts (strings and keys) are valid UTF-8: bytes that
/// were not are read as U+FFFD.
struct Value {
  Kind kind = Kind::kNull;
  bool boolean = false;
  /// For numbers: set only when the number is an integer within signed 64 bits
  /// (no fraction, no exponent); 1.0, 1e2 and 9223372036854775808 leave it empty.
  std::optional<std::int64_t> integer;
  std::string string;
  std::vector<Value> elements;
  std::vector<Member> members;  // in document order, duplicates kept
};

struct Member {
  std::string key;
  Value value;
};

/// The first JSON value of a text and where it ended.
struct Document {
  Value value;
  /// Offset just past the value (white space after it may or may not be
  /// included); what follows is not examined.
  std::size_t end = 0;
};

/// Reads the first JSON value of `text`. Fails on an empty text, invalid
/// JSON before the value ends, and nesting deeper than 10000 levels.
Result<Document> Read(std::string_view text);

/// True when `text` holds nothing but JSON white space (space, tab, CR, LF).
bool IsSpaceOnly(std::string_view text);

/// True when `key` equals the ASCII field name `field` under Unicode simple
/// case folding (so "HostName" and "hoſtname" match "hostname").
bool FoldEquals(std::string_view key, std::string_view field);

/// Fills one field from a member's value (never null: nulls are skipped before).
using FieldReader = std::function<Error(std::size_t field, const Value& value)>;

/// Walks the members of the object `value` in document order. Each key picks a
/// field of `fields`: an exact match first, otherwise a case-insensitive one;
/// unknown keys and null values are skipped, so a later duplicate wins and a
/// null leaves its field alone. `value` null reads as no members. Fails when
/// `value` is not an object or null, or with the first error of `read`.
Error ReadObject(const Value& value, std::initializer_list<std::string_view> fields, const FieldReader& read);

/// Field readers: fail, naming `key`, when the value has another JSON type.
Error ReadString(const Value& value, std::string_view key, std::string& out);
Error ReadInt(const Value& value, std::string_view key, std::int64_t& out);
Error ReadBool(const Value& value, std::string_view key, bool& out);

/// "field "<key>" wants <want>, not <what value is>", for readers of other types.
Error WrongType(std::string_view key, std::string_view want, const Value& value);

}  // namespace brenvo::json
