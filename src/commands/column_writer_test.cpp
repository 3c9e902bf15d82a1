/*
 * Runs ColumnWriter against string streams to check its layout, the moment at which text reaches
 * the stream below, and the error it reports when that stream has failed.
 */
#include "commands/column_writer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brenvo::commands {
namespace {

TEST(ColumnWriter, Layouts) {
  // In the case with "é" the widest cell, "ab", has 2 characters, so the width is 4 and "é" gets
  // three spaces; counted as two bytes it would get only two.
  const struct {
    const char* name;
    std::string input;
    std::string output;
  } cases[] = {
      {"one row gets exactly two spaces", "127.0.0.1:13370\talpha\n", "127.0.0.1:13370  alpha\n"},
      {"4- and 5-digit ports align to the longest plus two",
       "127.0.0.1:8080\talpha\n127.0.0.1:13370\tabcdefgh….tcp.example\n",
       "127.0.0.1:8080   alpha\n127.0.0.1:13370  abcdefgh….tcp.example\n"},
      {"the width counts characters, not bytes", "é\tx\nab\ty\n", "é   x\nab  y\n"},
      {"the last cell is never padded", "a\tlong last cell\nbb\tc\n", "a   long last cell\nbb  c\n"},
      {"several columns", "a\tbb\tc\naaa\tb\tc\n", "a    bb  c\naaa  b   c\n"},
      {"a line without tabs ends the block", "a\tx\nplain\nlonger\ty\n", "a  x\nplain\nlonger  y\n"},
      {"empty cells are padded too", "\tx\nab\ty\n", "    x\nab  y\n"},
      {"a final line without a line break", "a\tx\nbb\ty", "a   x\nbb  y"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    ColumnWriter table(out);
    table << c.input;
    ASSERT_FALSE(table.Flush()) << c.name;
    EXPECT_EQ(out.str(), c.output) << c.name;
  }
}

TEST(ColumnWriter, NothingIsWrittenBeforeFlushExceptThroughATablessLine) {
  std::ostringstream out;
  ColumnWriter table(out);
  // std::flush reaches only the table's own buffer, which does not override sync(), so the row
  // stays there.
  table << "127.0.0.1:13370\talpha\n" << std::flush;
  EXPECT_EQ(out.str(), "");
  table << "127.0.0.1:8080\tbeta\n";
  EXPECT_EQ(out.str(), "");
  // The tabless line releases all three lines at once, with the two rows still aligned to each
  // other.
  table << "done\n";
  EXPECT_EQ(out.str(), "127.0.0.1:13370  alpha\n127.0.0.1:8080   beta\ndone\n");
  // The block already written has no influence here: "x" gets width 3, not 17.
  table << "x\ty\n";
  ASSERT_FALSE(table.Flush());
  EXPECT_EQ(out.str(), "127.0.0.1:13370  alpha\n127.0.0.1:8080   beta\ndone\nx  y\n");
}

TEST(ColumnWriter, FlushReportsAFailedStream) {
  std::ostringstream out;
  // The stream has failed before the first write, but the row contains a tab and stays buffered,
  // so the failure first shows in Flush().
  out.setstate(std::ios::badbit);
  ColumnWriter table(out);
  table << "a\tb\n";
  Error err = table.Flush();
  ASSERT_TRUE(err);
  // Only the prefix is compared, because the rest depends on the errno value the write leaves.
  EXPECT_EQ(err.message().rfind("write output: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace brenvo::commands
