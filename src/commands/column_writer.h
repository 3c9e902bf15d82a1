#pragma once
// Aligned columns for tables of local addresses and labels.
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/error.h"

namespace brenvo::commands {

/// An output stream that lays out lines of tab-ended cells as left-aligned
/// columns: in a block of consecutive lines that have a cell in a column, each
/// such cell is filled with spaces to the width (in characters) of the
/// column's widest cell plus 2. The last cell of a line (after its last tab)
/// is written as it comes.
///
/// Nothing reaches the underlying stream before Flush(), except that a line
/// without any tab writes out everything buffered so far. std::flush on this
/// stream does not write the table: only Flush() ends a block.
class ColumnWriter : public std::ostream {
 public:
  explicit ColumnWriter(std::ostream& out);
  ColumnWriter(const ColumnWriter&) = delete;
  ColumnWriter& operator=(const ColumnWriter&) = delete;

  /// Writes out everything buffered and flushes the underlying stream; the
  /// error when the underlying stream has failed.
  Error Flush();

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::ostream& out) : out_(out) {}
    Error Flush();

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

   private:
    void put(char c);
    void endLine();
    Error writeOut(bool include_partial_line);
    void format(std::string& text, std::vector<std::size_t>& widths, std::size_t line0, std::size_t line1) const;
    void writeLines(std::string& text, const std::vector<std::size_t>& widths, std::size_t line0,
                    std::size_t line1) const;

    std::ostream& out_;
    std::vector<std::vector<std::string>> lines_;  // complete lines, split into cells
    std::string partial_;                          // the line being written
    Error failed_;                                 // a write error of an early flush
  };

  Buffer buffer_;
};

}  // namespace brenvo::commands
