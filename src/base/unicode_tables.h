#pragma once
// Unicode property tables (generated data lives in unicode_tables.cpp).
#include <cstddef>
#include <cstdint>

namespace brenvo::unicode {

struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;  // inclusive
};

extern const CodeRange kPrintableRanges[];
extern const std::size_t kPrintableRangeCount;

}  // namespace brenvo::unicode
