/*
 * Checks flag parsing and integer parsing with tables of inputs and expected results. The
 * FlagSetParse tests run words through a Fixture's flags and compare the positional words, the
 * flag values or the complete error message. The ParseInt test calls the number parser directly,
 * so it sees bare reasons without the text that SetFlagValue adds.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <limits>

#include "cli/number.h"

namespace brenvo::cli {
namespace {

// One parse that must succeed, with the leftover words and flag values it must produce.
struct ParseCase {
  std::vector<std::string> words;
  std::vector<std::string> positional;
  std::string values;  // the flags' values afterwards, see Fixture::valuesOf
};

// One parse that must fail. The message is compared in full, so a change of wording in the parser
// breaks these cases.
struct ErrorCase {
  std::vector<std::string> words;
  std::string error;
};

/// The flags every case parses with: on/off, integer and text flags, with and
/// without one-letter names.
struct Fixture {
  // Must stay the first member: the pointers below are initialized in declaration order by
  // registering flags in it.
  FlagSet flags;
  const bool* verbose = flags.Bool("verbose", 'V', "talk more");
  const bool* all = flags.Bool("all", 'a', "everything");
  const std::int64_t* count = flags.Int("count", 'c', 0, "how many");
  const std::int64_t* port = flags.Int("port", 0, "which port");
  const std::string* name = flags.String("name", 'n', "", "what name");

  // Reads through the pointers from registration instead of Lookup, so the cases also prove that
  // those pointers see parsed values. std::to_string prints a bool as 0 or 1.
  std::string valuesOf() const {
    return "V=" + std::to_string(*verbose) + " a=" + std::to_string(*all) + " c=" + std::to_string(*count) +
           " port=" + std::to_string(*port) + " n=" + *name;
  }
};

// What valuesOf returns while each flag still has its default; it must follow any change to the
// Fixture's flags.
constexpr const char* kDefaults = "V=0 a=0 c=0 port=0 n=";

// Covers accepted spellings. Among the integers, "010" is octal and gives 8, and "0x3446" gives
// 3*4096 + 4*256 + 4*16 + 6 = 13382.
TEST(FlagSetParse, Forms) {
  const ParseCase cases[] = {
      // value forms
      {{"--count=5"}, {}, "V=0 a=0 c=5 port=0 n="},
      {{"--count", "5"}, {}, "V=0 a=0 c=5 port=0 n="},
      {{"-c", "5"}, {}, "V=0 a=0 c=5 port=0 n="},
      {{"-c5"}, {}, "V=0 a=0 c=5 port=0 n="},
      {{"-c=5"}, {}, "V=0 a=0 c=5 port=0 n="},
      {{"--name="}, {}, kDefaults},
      {{"--name", "--count"}, {}, "V=0 a=0 c=0 port=0 n=--count"},
      {{"-n", "a b"}, {}, "V=0 a=0 c=0 port=0 n=a b"},
      {{"--count=1", "--count=2"}, {}, "V=0 a=0 c=2 port=0 n="},
      // switches, grouped, and a value flag closing a group
      {{"--verbose"}, {}, "V=1 a=0 c=0 port=0 n="},
      {{"--verbose=false"}, {}, kDefaults},
      {{"-Va"}, {}, "V=1 a=1 c=0 port=0 n="},
      {{"-Vac", "7"}, {}, "V=1 a=1 c=7 port=0 n="},
      {{"-Vac7"}, {}, "V=1 a=1 c=7 port=0 n="},
      {{"-V=0"}, {}, kDefaults},
      // an on/off flag does not take the next word
      {{"--verbose", "false"}, {"false"}, "V=1 a=0 c=0 port=0 n="},
      // flags before, between and after positional words
      {{"x", "--name", "y", "z", "-V"}, {"x", "z"}, "V=1 a=0 c=0 port=0 n=y"},
      // "--" ends flags; "-" and "" are positional
      {{"a", "--", "--count", "5", "-V"}, {"a", "--count", "5", "-V"}, kDefaults},
      {{"-", ""}, {"-", ""}, kDefaults},
      // integer bases and separators
      {{"--port", "0x3446"}, {}, "V=0 a=0 c=0 port=13382 n="},
      {{"--port", "13382"}, {}, "V=0 a=0 c=0 port=13382 n="},
      {{"--port", "010"}, {}, "V=0 a=0 c=0 port=8 n="},
      {{"--port", "0o17"}, {}, "V=0 a=0 c=0 port=15 n="},
      {{"--port", "0b101"}, {}, "V=0 a=0 c=0 port=5 n="},
      {{"--port", "1_000"}, {}, "V=0 a=0 c=0 port=1000 n="},
      {{"--port=-1"}, {}, "V=0 a=0 c=0 port=-1 n="},
      {{"--port", "-1"}, {}, "V=0 a=0 c=0 port=-1 n="},
  };
  for (const auto& c : cases) {
    // A new Fixture for each case, since a FlagSet keeps its values from one Parse to the next and
    // would leak them into later cases.
    Fixture f;
    auto parsed = f.flags.Parse(c.words);
    const std::string label = ::testing::PrintToString(c.words);
    // ASSERT leaves the test at once, so the lines below do not read a result that holds an error.
    ASSERT_TRUE(parsed.ok()) << label << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.positional) << label;
    EXPECT_EQ(f.valuesOf(), c.values) << label;
  }
}

// Messages name a flag in two ways: a missing argument shows the long name even when "-c" was
// typed, while a rejected value shows the letter and the long name together.
TEST(FlagSetParse, Errors) {
  const ErrorCase cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=1"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-Vx"}, "unknown shorthand flag: 'x' in -Vx"},
      {{"--count"}, "flag needs an argument: --count"},
      {{"-c"}, "flag needs an argument: --count"},
      {{"--port=abc"}, "invalid argument \"abc\" for \"--port\" flag: not an integer"},
      {{"-c", "abc"}, "invalid argument \"abc\" for \"-c, --count\" flag: not an integer"},
      {{"--port", "9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"--port\" flag: out of range for a 64-bit integer"},
      {{"--verbose=maybe"},
       "invalid argument \"maybe\" for \"-V, --verbose\" flag: not a boolean (use true or false)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--port=\t"}, "invalid argument \"\\t\" for \"--port\" flag: not an integer"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto parsed = f.flags.Parse(c.words);
    const std::string label = ::testing::PrintToString(c.words);
    ASSERT_FALSE(parsed.ok()) << label;
    EXPECT_EQ(parsed.error().message(), c.error) << label;
  }
}

// Uses one FlagSet for both calls on purpose: the 7 stored by the first must survive the second,
// which fails on "x".
TEST(FlagSetParse, FailedValueLeavesFlagUnchanged) {
  Fixture f;
  ASSERT_TRUE(f.flags.Parse({"--port=7"}).ok());
  EXPECT_FALSE(f.flags.Parse({"--port=x"}).ok());
  EXPECT_EQ(*f.port, 7);
}

// Both limits are tested from each side. The negative range reaches one further than the positive,
// so 9223372036854775808 is accepted with a minus sign and rejected without one.
TEST(ParseInt, Table) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Shows the accepted syntax: an optional sign, prefixes in either case, a leading 0 for octal,
  // and single underscores between digits or right after a prefix, as in "0x_1f".
  const struct {
    const char* text;
    std::int64_t value;
  } good[] = {
      {"0", 0},          {"7", 7},        {"+5", 5},          {"-5", -5},         {"00", 0},
      {"010", 8},        {"0_7", 7},      {"0o17", 15},       {"0O17", 15},       {"0x1F", 31},
      {"0X1f", 31},      {"0x_1f", 31},   {"0b101", 5},       {"0B1_01", 5},      {"1_000_000", 1000000},
      {"-0x10", -16},    {"9223372036854775807", kMax},       {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},       {"-0x8000000000000000", kMin},
  };
  for (const auto& c : good) {
    auto parsed = ParseInt(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.value) << c.text;
  }

  // Tells the two reasons apart: malformed text is "not an integer", and well-formed text that
  // does not fit is "out of range". Spaces are not trimmed, and "08" fails because 8 is not an
  // octal digit.
  const struct {
    const char* text;
    const char* reason;
  } bad[] = {
      {"", "not an integer"},      {"-", "not an integer"},     {"0x", "not an integer"},
      {"0b", "not an integer"},    {"08", "not an integer"},    {"0b2", "not an integer"},
      {"1__0", "not an integer"},  {"_1", "not an integer"},    {"1_", "not an integer"},
      {"0x1_", "not an integer"},  {" 1", "not an integer"},    {"1 ", "not an integer"},
      {"1e3", "not an integer"},   {"--1", "not an integer"},   {"0x-1", "not an integer"},
      {"9223372036854775808", "out of range for a 64-bit integer"},
      {"-9223372036854775809", "out of range for a 64-bit integer"},
      {"0x10000000000000000", "out of range for a 64-bit integer"},
      // a bad digit after an overflow is still a syntax error
      {"99999999999999999999x", "not an integer"},
  };
  for (const auto& c : bad) {
    auto parsed = ParseInt(c.text);
    // The streamed text is evaluated just when the assertion fails, which is when a value exists,
    // so reading *parsed is valid there.
    ASSERT_FALSE(parsed.ok()) << c.text << " read as " << *parsed;
    EXPECT_EQ(parsed.error().message(), c.reason) << c.text;
  }
}

}  // namespace
}  // namespace brenvo::cli
