/*
 * Pins down the reader in two layers. Most tests parse a text with Read and look at the value tree
 * or at the offset where the value ended; the later ones pass such a tree on to ReadObject and the
 * typed field readers, which choose the fields and word the errors. Most are tables of cases, and
 * each check prints its input so that a failing row can be told from the others.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

namespace brenvo::json {
namespace {

// Parses a text that is expected to be valid. It returns a value, so it cannot use ASSERT_, which
// needs a void function; on failure the test is marked failed but goes on with a null value.
Value readOk(std::string_view text) {
  auto doc = Read(text);
  EXPECT_TRUE(doc.ok()) << text << ": " << doc.error().message();
  return doc.ok() ? doc->value : Value{};
}

TEST(JsonReaderTest, KeepsMembersInDocumentOrderWithDuplicates) {
  // "b" comes twice and "B" differs from it only in case. All three stay separate members, because
  // folding and overriding happen later, in ReadObject.
  const Value v = readOk(R"({"b":1,"a":[true,null,"x"],"b":{"c":-2},"B":"s"})");
  ASSERT_EQ(v.kind, Kind::kObject);
  // ASSERT_ and not EXPECT_: the indexing below would run out of bounds if the size were wrong.
  ASSERT_EQ(v.members.size(), 4u);
  EXPECT_EQ(v.members[0].key, "b");
  EXPECT_EQ(v.members[0].value.integer, 1);
  EXPECT_EQ(v.members[1].key, "a");
  const auto& arr = v.members[1].value;
  ASSERT_EQ(arr.kind, Kind::kArray);
  ASSERT_EQ(arr.elements.size(), 3u);
  EXPECT_TRUE(arr.elements[0].boolean);
  EXPECT_EQ(arr.elements[1].kind, Kind::kNull);
  EXPECT_EQ(arr.elements[2].string, "x");
  EXPECT_EQ(v.members[2].key, "b");
  ASSERT_EQ(v.members[2].value.members.size(), 1u);
  EXPECT_EQ(v.members[2].value.members[0].value.integer, -2);
  EXPECT_EQ(v.members[3].key, "B");
  EXPECT_EQ(v.members[3].value.string, "s");
}

TEST(JsonReaderTest, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string text;
    std::string rest;  // what follows `end`, white space trimmed
  };
  // In "01" the value is the 0 alone, so `end` is 1 and the second digit is left over. The bytes
  // after "[1]" are not even valid UTF-8, which shows that the rest is not examined.
  const Case cases[] = {
      {R"({"a":1})", ""},
      {"{\"a\":1}\n", ""},
      {R"({"a":1}{"a":2})", R"({"a":2})"},
      {R"({"a":1} garbage)", "garbage"},
      {"null, trailing", ", trailing"},
      {"[1] \x01\xff", "\x01\xff"},
      {"01", "1"},  // a number ends where a digit may no longer follow
  };
  for (const auto& c : cases) {
    auto doc = Read(c.text);
    ASSERT_TRUE(doc.ok()) << c.text << ": " << doc.error().message();
    std::string_view rest = std::string_view(c.text).substr(doc->end);
    EXPECT_EQ(IsSpaceOnly(rest), c.rest.empty()) << c.text;
    // With only white space left the search gives npos, and min cuts that to the size, as
    // remove_prefix may not go past the end.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n"), rest.size()));
    EXPECT_EQ(rest, c.rest) << c.text;
  }
}

TEST(JsonReaderTest, IntegersOnlyWithinSigned64Bits) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // The limits are tested from both sides. 9223372036854775808 is one above INT64_MAX and still
  // fits an unsigned 64-bit integer, while 18446744073709551616 is 2^64 and fits neither; both
  // must leave the integer empty. 1.0 and 1e2 are whole numbers, but their notation rules them
  // out.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"13370", 13370},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"-1E-2", std::nullopt},
  };
  for (const auto& c : cases) {
    const Value v = readOk(c.text);
    EXPECT_EQ(v.kind, Kind::kNumber) << c.text;
    EXPECT_EQ(v.integer, c.want) << c.text;
  }
}

TEST(JsonReaderTest, TextsAreRepairedToValidUtf8) {
  // 0xc3 announces a two-byte sequence that the space does not complete. Only the lead byte is
  // replaced, and the space must survive.
  const Value v = readOk("{\"k\xff\":\"a\xc3 \"}");  // a space after a lone lead byte
  ASSERT_EQ(v.members.size(), 1u);
  EXPECT_EQ(v.members[0].key, "k\xef\xbf\xbd");
  EXPECT_EQ(v.members[0].value.string, "a\xef\xbf\xbd ");
  // Escapes decode, including surrogate pairs and the escapes the writer makes.
  EXPECT_EQ(readOk(R"("\u003cid\u003e \u0026 \ud83d\ude00 \u2028")").string,
            "<id> & \xf0\x9f\x98\x80 \xe2\x80\xa8");
}

TEST(JsonReaderTest, UnpairedSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string kFffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {R"("a\ud800b")", "a" + kFffd + "b"},
      {R"("\udc00")", kFffd},
      {R"("\uD83D\u0041")", kFffd + "A"},                 // high surrogate before a non-surrogate
      {R"("\ud83d\ud83d\ude00")", kFffd + "\xf0\x9f\x98\x80"},  // the second one pairs
      {R"("\\ud800")", "\\ud800"},                        // an escaped backslash, no escape
  };
  for (const auto& c : cases) EXPECT_EQ(readOk(c.text).string, c.want) << c.text;
  // The repair keeps offsets: the value still ends where it did.
  const std::string text = R"({"k":"\ud800"} tail)";
  auto doc = Read(text);
  ASSERT_TRUE(doc.ok());
  // The value's brace is byte 13, so `end` is 14, or 15 if the parser also took the blank. Both
  // searches then give 1 or 0 alike.
  EXPECT_EQ(text.substr(doc->end).find("tail"), text.substr(doc->end).find_first_not_of(' '));
}

TEST(JsonReaderTest, RefusesWhatIsNotJson) {
  // Several of these are merely cut short, such as "tru" and "-". They fail because Read hands the
  // parser the text as complete, with no more to follow.
  const std::string cases[] = {
      "", "  \n", "{", R"({"a":)", R"({"a" 1})", "{'a':1}", "tru", "[1,]", "{\"a\":1,}",
      "+1", "-", ".5", "\"unterminated", "\"tab\tinside\"", "/* comment */ {}", "nul",
  };
  for (const auto& text : cases) {
    auto doc = Read(text);
    EXPECT_FALSE(doc.ok()) << text;
  }
  EXPECT_EQ(Read("").error().message(), "unexpected end of JSON input");
}

TEST(JsonReaderTest, DeepNestingUnderAnUnknownKeyStillReads) {
  // The parser's default depth limit (32) would refuse this.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  // The object and the arrays make 501 levels, well within the reader's own limit of 10000.
  EXPECT_TRUE(Read(R"({"unknown":)" + deep + "}").ok());
}

TEST(JsonReaderTest, FoldEqualsUsesSimpleCaseFolding) {
  struct Case {
    std::string key;
    std::string field;
    bool want;
  };
  // "hostnam" fails when the key runs out before the field does, "hostnames" because a letter is
  // left over. The last row has equal bytes on both sides and still fails, since an invalid byte
  // in the key matches nothing.
  const Case cases[] = {
      {"hostname", "hostname", true},
      {"HostName", "hostname", true},
      {"HOSTNAME", "hostname", true},
      {"ho\xc5\xbftname", "hostname", true},  // U+017F long s
      {"HO\xc5\xbfTNAME", "hostname", true},
      {"\xe2\x84\xaa", "k", true},  // U+212A Kelvin sign
      {"hostnam", "hostname", false},
      {"hostnames", "hostname", false},
      {"host_name", "hostname", false},
      {"\xc3\xbf", "y", false},  // y with diaeresis is not y
      {"\xff", "\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldEquals(c.key, c.field), c.want) << c.key << " vs " << c.field;
  }
}

struct Pair {
  std::string lower;
  std::string upper;
};

// Reads an object into two fields whose names differ only in case, so that a test can see whether
// an exact or a folded match chose the field.
Result<Pair> readPair(std::string_view text) {
  auto doc = Read(text);
  if (!doc.ok()) return doc.error();
  Pair p;
  Error err = ReadObject(doc->value, {"lower", "LOWER"}, [&](std::size_t field, const Value& v) {
    // `field` is the position in the list above. The name passed on is the field's own, so an
    // error shows that and not the document's spelling.
    return ReadString(v, field == 0 ? "lower" : "LOWER", field == 0 ? p.lower : p.upper);
  });
  if (err) return err;
  return p;
}

TEST(JsonReaderTest, ObjectKeysPickFieldsExactlyFirstAndTheLaterWins) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  // For "LOWER", field 0 matches by folding first, but the search goes on and the exact match at 1
  // replaces it. For "Lower" both fields match by folding, and the first one found is kept.
  const Case cases[] = {
      {R"({"lower":"a"})", "a", ""},
      {R"({"LOWER":"a"})", "", "a"},         // exact match beats the earlier field
      {R"({"Lower":"a"})", "a", ""},         // no exact match: first folded field
      {R"({"lower":"a","Lower":"b"})", "b", ""},  // both fill one field: document order decides
      {R"({"Lower":"b","lower":"a"})", "a", ""},
      {R"({"lower":"a","lower":null})", "a", ""},  // null leaves the field alone
      {R"({"other":1,"lower":"a"})", "a", ""},
      {"null", "", ""},
  };
  for (const auto& c : cases) {
    auto p = readPair(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().message();
    EXPECT_EQ(p->lower, c.lower) << c.text;
    EXPECT_EQ(p->upper, c.upper) << c.text;
  }
}

TEST(JsonReaderTest, WrongTypesFailWithTheFieldNamed) {
  EXPECT_EQ(readPair(R"({"lower":1})").error().message(), R"(field "lower" wants a string, not an integer)");
  EXPECT_EQ(readPair(R"([])").error().message(), "expected an object, not an array");
  int64_t n = 0;
  // 1.0 is a number to the parser but has no integer set, hence the longer description in the
  // message.
  EXPECT_EQ(ReadInt(readOk("1.0"), "port", n).message(),
            R"(field "port" wants an integer, not a number that is no 64-bit integer)");
  bool b = false;
  // The text "true" is not converted to a boolean. An Error counts as true when it holds one.
  EXPECT_TRUE(ReadBool(readOk("\"true\""), "existing", b));
}

}  // namespace
}  // namespace brenvo::json
