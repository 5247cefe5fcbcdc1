/*
 * Counts reserved bytes against a limit with atomics, and ties each reservation to a lease that
 * gives it back. Take and Resize reserve through the budget; Reset, which move assignment also
 * calls, releases. The atomics carry only counts and publish no other data, so relaxed ordering is
 * enough.
 */
#include "backend/platform/http/budget.h"

#include <algorithm>

namespace scribbet::http {

bool MemoryBudget::TryReserveWithin(size_t n, size_t cap) {
  cap = std::min(cap, limit_);
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from cap keeps a huge n from wrapping the sum: with cap 100 and used 90, n = 11
    // fails because 90 > 89.
    if (n > cap || used > cap - n) return false;
  } while (
      !used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  size_t now = used + n;
  size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak &&
         !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return true;
}

size_t MemoryBudget::TakePeak() {
  size_t peak = peak_.exchange(Used(), std::memory_order_relaxed);
  return std::max(peak, Used());
}

void MemoryBudget::Release(size_t n) {
  used_.fetch_sub(n, std::memory_order_relaxed);
}

BudgetLease BudgetLease::Take(MemoryBudget* budget, size_t n) {
  BudgetLease lease;
  if (budget != nullptr && !budget->TryReserve(n)) return lease;
  lease.budget_ = budget;
  lease.bytes_ = budget != nullptr ? n : 0;
  lease.granted_ = true;
  return lease;
}

BudgetLease& BudgetLease::operator=(BudgetLease&& o) noexcept {
  if (this != &o) {
    // Gives back the bytes held so far, which overwriting the fields would leak.
    Reset();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    granted_ = o.granted_;
    o.budget_ = nullptr;
    o.bytes_ = 0;
    o.granted_ = false;
  }
  return *this;
}

bool BudgetLease::Resize(size_t n) {
  if (!granted_) return false;
  if (budget_ == nullptr) return true;
  if (n > bytes_) {
    // Growing from 100 to 150 reserves just 50; a refusal leaves bytes_ as it was.
    if (!budget_->TryReserve(n - bytes_)) return false;
  } else if (n < bytes_) {
    budget_->Release(bytes_ - n);
  }
  bytes_ = n;
  return true;
}

void BudgetLease::Reset() {
  if (budget_ != nullptr && bytes_ != 0) budget_->Release(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
  granted_ = false;
}

}  // namespace scribbet::http
