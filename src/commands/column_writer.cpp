#include "commands/column_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "base/utf8.h"

namespace brenvo::commands {
namespace {

constexpr std::size_t kPadding = 2;

std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += utf8::Decode(text, pos).size;
  return count;
}

std::vector<std::string> splitCells(const std::string& line) {
  std::vector<std::string> cells;
  std::size_t start = 0;
  for (std::size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
    cells.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  cells.push_back(line.substr(start));  // the last cell, never aligned
  return cells;
}

/// The stream's failure, with the system's reason when it left one.
Error writeError() {
  std::string reason = errno != 0 ? std::strerror(errno) : "output stream failed";
  return Error("write output: " + LowerFirst(std::move(reason)));
}

}  // namespace

ColumnWriter::ColumnWriter(std::ostream& out) : std::ostream(nullptr), buffer_(out) { rdbuf(&buffer_); }

Error ColumnWriter::Flush() { return buffer_.Flush(); }

ColumnWriter::Buffer::int_type ColumnWriter::Buffer::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  put(traits_type::to_char_type(ch));
  return failed_ ? traits_type::eof() : ch;
}

std::streamsize ColumnWriter::Buffer::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) put(s[i]);
  return failed_ ? 0 : n;
}

void ColumnWriter::Buffer::put(char c) {
  if (c != '\n') {
    partial_.push_back(c);
    return;
  }
  endLine();
}

void ColumnWriter::Buffer::endLine() {
  const bool has_tab = partial_.find('\t') != std::string::npos;
  lines_.push_back(splitCells(partial_));
  partial_.clear();
  // A line without cells cannot change the layout of later lines.
  if (!has_tab && !failed_) failed_ = writeOut(false);
}

Error ColumnWriter::Buffer::Flush() {
  if (failed_) return failed_;
  failed_ = writeOut(true);
  if (!failed_) {
    out_.flush();
    if (!out_) failed_ = writeError();
  }
  return failed_;
}

Error ColumnWriter::Buffer::writeOut(bool include_partial_line) {
  const bool partial = include_partial_line && !partial_.empty();
  if (partial) lines_.push_back(splitCells(partial_));
  std::string text;
  std::vector<std::size_t> widths;
  format(text, widths, 0, lines_.size());
  // A partial line has no line break of its own.
  if (partial && !text.empty() && text.back() == '\n') text.pop_back();
  lines_.clear();
  if (partial) partial_.clear();
  errno = 0;
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out_) return writeError();
  return {};
}

// Each recursion level settles one column: a block of consecutive lines that
// have a cell in this column gets one width, and the columns to its right are
// settled within that block only.
void ColumnWriter::Buffer::format(std::string& text, std::vector<std::size_t>& widths, std::size_t line0,
                                  std::size_t line1) const {
  const std::size_t column = widths.size();
  for (std::size_t row = line0; row < line1; ++row) {
    if (column + 1 >= lines_[row].size()) continue;  // no aligned cell in this column

    writeLines(text, widths, line0, row);
    line0 = row;
    std::size_t width = 0;
    for (; row < line1 && column + 1 < lines_[row].size(); ++row) {
      width = std::max(width, characterCount(lines_[row][column]) + kPadding);
    }
    widths.push_back(width);
    format(text, widths, line0, row);
    widths.pop_back();
    line0 = row;
    if (row == line1) break;
  }
  writeLines(text, widths, line0, line1);
}

void ColumnWriter::Buffer::writeLines(std::string& text, const std::vector<std::size_t>& widths, std::size_t line0,
                                      std::size_t line1) const {
  for (std::size_t i = line0; i < line1; ++i) {
    const auto& cells = lines_[i];
    for (std::size_t j = 0; j < cells.size(); ++j) {
      text += cells[j];
      if (j + 1 < cells.size() && j < widths.size()) {
        const std::size_t used = characterCount(cells[j]);
        if (widths[j] > used) text.append(widths[j] - used, ' ');
      }
    }
    text.push_back('\n');
  }
}

}  // namespace brenvo::commands
