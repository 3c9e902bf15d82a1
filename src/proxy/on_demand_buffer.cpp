#include "proxy/on_demand_buffer.h"

namespace brenvo::proxy {

// Buffers are taken only while data flows, so a few dozen idle ones (2 MiB
// at most) serve the busy connections without keeping a burst's peak.
constexpr std::size_t kMaxIdleBuffers = 32;

BufferPool::Buffer::~Buffer() {
  if (storage_) pool_->put(std::move(storage_));
}

BufferPool::Buffer::Buffer(BufferPool& pool, std::unique_ptr<Storage> storage)
    : pool_(&pool), storage_(std::move(storage)) {
  ++pool_->on_loan_;
}

BufferPool::Buffer BufferPool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Storage> storage = std::move(idle_.back());
      idle_.pop_back();
      return Buffer(*this, std::move(storage));
    }
  }
  return Buffer(*this, std::make_unique_for_overwrite<Storage>());
}

void BufferPool::put(std::unique_ptr<Storage> storage) {
  --on_loan_;
  std::lock_guard lock(mu_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(storage));
}

std::size_t BufferPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

BufferPool& bufferPool() {
  static BufferPool pool(kMaxIdleBuffers);
  return pool;
}

std::span<char> OnDemandBuffer::space(bool pooled) {
  std::span<char> space;
  if (pooled) {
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
