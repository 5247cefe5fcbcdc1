/*
 * Keeps the unparsed bytes at begin_ to end_ of a single allocation and adjusts the budget lease
 * along with its size. Prepare finds room by sliding the data to the front before it grows; the
 * caller fills the span and then calls Commit. Capacity alone tells free whether storage goes to
 * the pool or the heap.
 */
#include "backend/platform/http/in_buffer.h"

#include <algorithm>
#include <cstring>

namespace scribbet::http::internal {

namespace {
constexpr size_t kBlock = BufferPool::kBlockSize;
}  // namespace

void InBuffer::free(char* data, size_t cap) {
  if (cap == kBlock) {
    pool_.GiveBlock(data);
  } else {
    delete[] data;
  }
}

std::span<char> InBuffer::Prepare(size_t min) {
  if (data_ == nullptr) {
    if (!lease_.Resize(kBlock)) return {};
    try {
      data_ = pool_.TakeBlock();
    } catch (...) {
      (void)lease_.Resize(0);
      throw;
    }
    cap_ = kBlock;
  }
  if (cap_ - end_ < min && begin_ > 0) {
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (cap_ - end_ < min) {
    // end_ + min exceeds cap_ here, so a grown buffer is larger than kBlock and free cannot take
    // it for a pooled one.
    size_t cap = std::max(std::min(cap_ * 2, most_), end_ + min);
    if (!lease_.Resize(cap)) return {};
    char* grown;
    try {
      grown = new char[cap];
    } catch (...) {
      (void)lease_.Resize(cap_);
      throw;
    }
    std::memcpy(grown, data_, end_);
    free(data_, cap_);
    data_ = grown;
    cap_ = cap;
  }
  return {data_ + end_, cap_ - end_};
}

void InBuffer::Shrink() {
  if (cap_ <= kBlock) return;
  if (Empty()) return Release();
  if (Size() > kBlock / 2) return;
  char* small = pool_.TakeBlock();
  std::memcpy(small, data_ + begin_, Size());
  end_ = Size();
  begin_ = 0;
  delete[] data_;
  data_ = small;
  cap_ = kBlock;
  (void)lease_.Resize(cap_);  // smaller: always granted
}

void InBuffer::drop() {
  if (data_ == nullptr) return;
  free(data_, cap_);
  data_ = nullptr;
  cap_ = begin_ = end_ = 0;
  (void)lease_.Resize(0);
}

}  // namespace scribbet::http::internal
