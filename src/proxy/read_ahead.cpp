/*
 * Hands received bytes out in order, moving begin_ towards end_; at end_ a call returns 0.
 */
#include "proxy/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace brenvo::proxy {

std::size_t ReadAhead::Take(char* out, std::size_t size) {
  const std::size_t n = std::min(size, end_ - begin_);
  if (n > 0) std::memcpy(out, space_.data() + begin_, n);
  begin_ += n;
  return n;
}

}  // namespace brenvo::proxy
