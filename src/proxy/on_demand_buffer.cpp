#include "proxy/on_demand_buffer.h"

namespace brenvo::proxy {

std::span<char> OnDemandBuffer::Space(bool more_waiting) {
  std::span<char> space;
  if (last_read_filled_ && more_waiting) {
    if (!pooled_) pooled_.emplace(bufferPool().Take());
    space = pooled_->span();
  } else {
    pooled_.reset();
    space = inline_;
  }
  last_space_ = space.size();
  return space;
}

}  // namespace brenvo::proxy
