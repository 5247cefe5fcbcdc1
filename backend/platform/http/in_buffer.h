#pragma once

// The bytes a connection has received and not yet parsed. Storage is a
// pooled block while small and grows by doubling; it is dropped while the
// connection is idle, so that idle connections cost little memory, and it is
// charged to the memory budget while held.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "backend/platform/http/budget.h"
#include "backend/platform/http/buffer_pool.h"

namespace scribbet::http::internal {

class InBuffer {
 public:
  explicit InBuffer(BufferPool& pool) : pool_(pool) {}
  InBuffer(const InBuffer&) = delete;
  InBuffer& operator=(const InBuffer&) = delete;
  ~InBuffer() { drop(); }

  // Charges the storage to budget (null: unbounded); growth doubles up to
  // most bytes, beyond which it takes only what a Prepare asks.
  void Bound(MemoryBudget* budget, size_t most) {
    lease_ = BudgetLease::Take(budget, 0);
    most_ = most;
  }
  std::string_view Data() const { return {data_ + begin_, end_ - begin_}; }
  bool Empty() const { return begin_ == end_; }
  size_t Size() const { return end_ - begin_; }
  size_t Capacity() const { return cap_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free space after the data, at least min bytes; empty when the budget
  // refuses the storage that would take. Throws bad_alloc when memory runs
  // out, holding what it held.
  std::span<char> Prepare(size_t min);
  void Commit(size_t n) { end_ += n; }
  // Gives the storage back; only when empty.
  void Release() {
    if (Empty()) drop();
  }
  // Moves the data into a small block when the storage is far larger than
  // it, as after a long head.
  void Shrink();

 private:
  void drop();
  void free(char* data, size_t cap);

  BufferPool& pool_;
  char* data_ = nullptr;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t most_ = SIZE_MAX;
  BudgetLease lease_ = BudgetLease::Take(nullptr, 0);
};

}  // namespace scribbet::http::internal
