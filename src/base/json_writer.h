#pragma once
// The one JSON writer of the program: the compact form of the control API and
// the indented form of the state file, both with the same string escaping.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenvo::json {

/// Appends `text` as a JSON string literal. Besides the standard escapes,
/// "<", ">" and "&" become \u003c, \u003e and \u0026 and U+2028/U+2029 are
/// escaped, so that the text is safe inside HTML and JavaScript; every byte
/// that is not part of valid UTF-8 becomes \ufffd.
void AppendString(std::string& out, std::string_view text);

/// Builds one JSON document token by token. The caller keeps the structure
/// balanced (a Key before every value inside an object); the writer only lays
/// the tokens out.
class Writer {
 public:
  /// Compact with `indent` empty (no white space at all); otherwise every
  /// member and element on a line of its own, prefixed by `indent` once per
  /// level, with a blank after each colon. Empty containers stay "{}" / "[]".
  explicit Writer(std::string indent = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view value);
  void Int(std::int64_t value);
  void Bool(bool value);

  /// The text written so far (no final line feed).
  const std::string& text() const { return out_; }

 private:
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newline(std::size_t depth);

  std::string indent_;
  std::string out_;
  std::vector<std::size_t> counts_;  // members or elements so far, per open container
  bool after_key_ = false;
};

}  // namespace brenvo::json
