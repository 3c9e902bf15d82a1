/*
 * Pins down the JSON form of the control records in both directions. The first tests compare
 * encoded text byte for byte and read it back; the table-driven ones feed Decode with unusual or
 * broken bodies and state either the expected record or, by an empty optional, that the read must
 * fail. Since the reading rules are shared by the records, AddRequest stands for flat fields,
 * while ListResponse and AddResponse cover nesting.
 */
#include "control/protocol.h"

#include <gtest/gtest.h>

#include <optional>

namespace brenvo::control {
namespace {

// Two sample targets, one with a name and one without, each paired with its JSON text below. The
// initializers are positional, so they follow the field order of Target.
const Target kNamed{"abcdefghijklmnopqrstuvwx.example", "crypto", 13370, "127.0.0.1:13370"};
const Target kUnnamed{"bcdefghijklmnopqrstuvwxy-31337.example", "", 13371, "127.0.0.1:13371"};

constexpr const char* kNamedJson =
    R"({"hostname":"abcdefghijklmnopqrstuvwx.example","name":"crypto","localPort":13370,"localAddr":"127.0.0.1:13370"})";
constexpr const char* kUnnamedJson =
    R"({"hostname":"bcdefghijklmnopqrstuvwxy-31337.example","name":"","localPort":13371,"localAddr":"127.0.0.1:13371"})";

// Every record must write exactly this and read back to itself.
template <class T>
void expectWire(const T& record, const std::string& json) {
  // Comparing the text itself, not just the round trip, catches a renamed or reordered key that
  // writer and reader might otherwise agree on.
  EXPECT_EQ(Encode(record), json);
  auto back = Decode<T>(json);
  // Must be an ASSERT, because the next line dereferences the result. It leaves this helper only;
  // the calling test goes on with its next record.
  ASSERT_TRUE(back.ok()) << json << ": " << back.error().message();
  EXPECT_EQ(*back, record) << json;
}

TEST(ProtocolTest, RecordsHaveTheirExactWireForm) {
  expectWire(Status{"brenvo-proxy", "v2.0.0", 7312}, R"({"service":"brenvo-proxy","version":"v2.0.0","pid":7312})");
  expectWire(kNamed, kNamedJson);
  expectWire(kUnnamed, kUnnamedJson);  // an empty name is never left out

  expectWire(AddRequest{"h.example", "heap", 13380}, R"({"hostname":"h.example","name":"heap","port":13380})");
  expectWire(AddRequest{"h.example", "", 0}, R"({"hostname":"h.example"})");
  // An empty hostname is still written, and a negative port is too, as 0 is the one port value
  // that is left out.
  expectWire(AddRequest{"", "", -1}, R"({"hostname":"","port":-1})");

  expectWire(AddResponse{kNamed, false, true, 13380},
             std::string(R"({"target":)") + kNamedJson + R"(,"existing":false,"reassigned":true,"requestedPort":13380})");
  // The same record with Requested at 0 loses its last key, while the false flag stays in the
  // text.
  expectWire(AddResponse{kNamed, true, false, 0},
             std::string(R"({"target":)") + kNamedJson + R"(,"existing":true,"reassigned":false})");

  expectWire(ListResponse{}, R"({"targets":[]})");
  expectWire(ListResponse{{kNamed, kUnnamed}},
             std::string(R"({"targets":[)") + kNamedJson + "," + kUnnamedJson + "]}");

  expectWire(RemoveResponse{kUnnamed}, std::string(R"({"target":)") + kUnnamedJson + "}");
  expectWire(control::Error{"no target matches \"heap\""}, R"({"error":"no target matches \"heap\""})");
}

TEST(ProtocolTest, MessagesTravelEscapedAndReadBackRestored) {
  const control::Error refusal{"\"x\" is not a challenge hostname (<id>.example & co)\u2028"};
  EXPECT_EQ(Encode(refusal),
            R"({"error":"\"x\" is not a challenge hostname (\u003cid\u003e.example \u0026 co)\u2028"})");
  auto back = Decode<control::Error>(Encode(refusal));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, refusal);
}

TEST(ProtocolTest, ReadsAddRequestsByTheWireRules) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<AddRequest> want;  // empty: the read must fail
  };
  // The literal is split after \xff because a hex escape takes in all hex digits that follow, and
  // "b" is one. The stray \xff should become one replacement character, and the cut-off pair
  // \xe2\x80 two, one for each byte.
  const std::string kInvalidUtf8 = "{\"hostname\":\"a\xff" "b\",\"name\":\"\xe2\x80\"}";
  // Some bodies need a second look: \xc5\xbf is the long s (U+017F), which folds to a plain s, so
  // the key matches "hostname". The number 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds. 1.0 and 1e2 are whole in value but are refused for being written with a
  // fraction or an exponent.
  const Case cases[] = {
      {"all keys", R"({"hostname":"h","name":"n","port":1})", AddRequest{"h", "n", 1}},
      {"HostName key", R"({"HostName":"h","NAME":"n","Port":2})", AddRequest{"h", "n", 2}},
      {"folded long s", "{\"ho\xc5\xbftname\":\"h\"}", AddRequest{"h", "", 0}},
      {"unknown key", R"({"hostname":"h","colour":{"deep":[1,2,{}]}})", AddRequest{"h", "", 0}},
      {"duplicate exact then folded", R"({"hostname":"a","HOSTNAME":"b"})", AddRequest{"b", "", 0}},
      {"duplicate folded then exact", R"({"HOSTNAME":"b","hostname":"a"})", AddRequest{"a", "", 0}},
      {"duplicate port", R"({"port":1,"port":2})", AddRequest{"", "", 2}},
      {"null body", "null", AddRequest{}},
      {"null body with trailing bytes", "null{", AddRequest{}},
      {"null fields", R"({"hostname":null,"name":null,"port":null})", AddRequest{}},
      {"empty object", "{}", AddRequest{}},
      {"trailing bytes", R"({"hostname":"h"}{"hostname":"x"} and more)", AddRequest{"h", "", 0}},
      {"trailing line feed", "{\"port\":13370}\n", AddRequest{"", "", 13370}},
      {"invalid UTF-8", kInvalidUtf8, AddRequest{"a\xef\xbf\xbd" "b", "\xef\xbf\xbd\xef\xbf\xbd", 0}},
      {"port as string", R"({"hostname":"h","port":"13370"})", std::nullopt},
      {"port 1.0", R"({"port":1.0})", std::nullopt},
      {"port 1e2", R"({"port":1e2})", std::nullopt},
      {"port beyond 64 bits", R"({"port":9223372036854775808})", std::nullopt},
      {"port boolean", R"({"port":true})", std::nullopt},
      {"name as number", R"({"name":5})", std::nullopt},
      {"wrong type in a later duplicate", R"({"port":1,"port":"1"})", std::nullopt},
      {"empty text", "", std::nullopt},
      {"only white space", " \r\n", std::nullopt},
      {"invalid JSON", R"({"hostname":"h",})", std::nullopt},
      {"truncated JSON", R"({"hostname":"h")", std::nullopt},
      {"array instead of object", R"([{"hostname":"h"}])", std::nullopt},
      {"string instead of object", R"("h")", std::nullopt},
      {"number instead of object", "13370", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Decode<AddRequest>(c.body);
    // Failing cases end here, since neither the wanted record nor the result holds a value to
    // compare.
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, *c.want) << c.name;
  }
}

TEST(ProtocolTest, ReadsNestedRecordsAndLists) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<ListResponse> want;
  };
  // A null element yields a default target rather than being skipped, so the list keeps its
  // length. One bad element fails the whole read, with no partial list.
  const Case cases[] = {
      {"targets null", R"({"targets":null})", ListResponse{}},
      {"targets missing", R"({})", ListResponse{}},
      {"null element", R"({"targets":[null]})", ListResponse{{Target{}}}},
      {"later list wins", std::string(R"({"targets":[)") + kNamedJson + R"(],"Targets":[]})", ListResponse{}},
      {"targets object", R"({"targets":{}})", std::nullopt},
      {"element string", R"({"targets":["a"]})", std::nullopt},
      {"element with bad port", R"({"targets":[{"localPort":"1"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Decode<ListResponse>(c.body);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, *c.want) << c.name;
  }

  // A target given twice is replaced as a whole, not merged.
  auto add = Decode<AddResponse>(R"({"target":{"hostname":"a","name":"n"},"target":{"localPort":5}})");
  ASSERT_TRUE(add.ok());
  // Hostname and name from the first object are gone, although the second one never mentions them.
  EXPECT_EQ(add->Target, (Target{"", "", 5, ""}));
  EXPECT_FALSE(Decode<AddResponse>(R"({"target":[]})").ok());
  EXPECT_FALSE(Decode<AddResponse>(R"({"existing":"true"})").ok());
}

TEST(ProtocolTest, LocalAddr) {
  EXPECT_EQ(LocalAddr(13370), "127.0.0.1:13370");
  // The port is formatted as given, with no range check, so 0 comes out as plain text too.
  EXPECT_EQ(LocalAddr(0), "127.0.0.1:0");
}

}  // namespace
}  // namespace brenvo::control
