#include "backend/internal/store/read_buffers.h"

#include <utility>

namespace scribbet::store {

ReadBuffers::Lease::Lease(ReadBuffers& pool) : pool_(pool) {
  std::lock_guard lock(pool_.mu_);
  if (!pool_.free_.empty()) {
    buf_ = std::move(pool_.free_.back());
    pool_.free_.pop_back();
  }
}

ReadBuffers::Lease::~Lease() {
  if (buf_.size() > kMaxKeptBytes) return;
  std::lock_guard lock(pool_.mu_);
  if (pool_.free_.size() < kMaxKept) pool_.free_.push_back(std::move(buf_));
}

size_t ReadBuffers::Kept() {
  std::lock_guard lock(mu_);
  return free_.size();
}

}  // namespace scribbet::store
