/*
 * Pins the exact bytes the JSON writer produces. One test feeds single strings through
 * AppendString. The other two send the same writeSample calls to a compact and an indented Writer,
 * so their expected texts differ only in white space.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

namespace brenvo::json {
namespace {

std::string escaped(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

TEST(JsonWriterTest, EscapesStringsForTheWire) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The input with NUL bytes passes its length, 4, since construction from a plain literal would
  // stop at the first NUL. "a\xff" and "b" are separate literals because b is a hex digit and
  // would otherwise join the escape.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},  // DEL stays
      {"\x1b", R"("\u001b")"},                                                  // lower-case hex
      {"not a <id>, & so on", R"("not a \u003cid\u003e, \u0026 so on")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // valid UTF-8 as it is
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},        // truncated sequence: every byte replaced
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},        // overlong form of "/"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped(c.in), c.want) << "input of " << c.in.size() << " bytes";
  }
}

// Writes {"a":1,"list":[{"s":"x","t":true},{}],"empty":[],"obj":{"k":false}}.
void writeSample(Writer& w) {
  w.BeginObject();
  w.Key("a");
  // The lowest 64-bit value is built by subtraction because 9223372036854775808 alone does not fit
  // a signed 64-bit integer.
  w.Int(-9223372036854775807 - 1);
  w.Key("list");
  w.BeginArray();
  w.BeginObject();
  w.Key("s");
  w.String("<x>");
  w.Key("t");
  w.Bool(true);
  w.EndObject();
  // An object without members after a full one checks the comma between array elements.
  w.BeginObject();
  w.EndObject();
  w.EndArray();
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("obj");
  w.BeginObject();
  w.Key("k");
  w.Bool(false);
  w.EndObject();
  w.EndObject();
}

TEST(JsonWriterTest, CompactHasNoWhiteSpace) {
  Writer w;
  writeSample(w);
  EXPECT_EQ(w.text(),
            R"({"a":-9223372036854775808,"list":[{"s":"\u003cx\u003e","t":true},{}],"empty":[],"obj":{"k":false}})");
}

TEST(JsonWriterTest, IndentedPutsEveryMemberOnItsOwnLine) {
  Writer w("  ");
  writeSample(w);
  // Empty containers stay on one line as {} and [], and no line break follows the last brace.
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"a\": -9223372036854775808,\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"s\": \"\\u003cx\\u003e\",\n"
            "      \"t\": true\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {\n"
            "    \"k\": false\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace brenvo::json
