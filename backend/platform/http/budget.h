#pragma once

// A process-wide bound on the request bytes the server holds in memory:
// heads being read, and any buffer a handler keeps for a request's body.
// Whoever holds request data reserves it here first, so that no mix of
// clients can grow memory past the limit; a refused reservation is answered
// (503, or the connection closed), never taken regardless.

#include <atomic>
#include <cstddef>

namespace scribbet::http {

// The engine hands each request a budget of its client's (Request::budget):
// a part of the process's budget, whose limit is the client's fair share of
// it, so that no client can hold the room the others need. It is used like
// any other.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  virtual ~MemoryBudget() = default;
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes n bytes; false, taking nothing, when that would pass the limit.
  [[nodiscard]] virtual bool TryReserve(size_t n) {
    return TryReserveWithin(n, limit_);
  }
  // Gives back n bytes taken by TryReserve.
  virtual void Release(size_t n);
  // Takes n bytes if what is used stays within cap (and the limit).
  [[nodiscard]] bool TryReserveWithin(size_t n, size_t cap);

  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  // The most that may be used now.
  virtual size_t Limit() const { return limit_; }
  // The most used at once since the last call (or since made); the next
  // call counts from what is used now.
  size_t TakePeak();

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
  std::atomic<size_t> peak_{0};
};

// Bytes of a budget held by one owner and given back when it is destroyed.
// Move-only; an empty lease holds nothing.
class BudgetLease {
 public:
  BudgetLease() = default;
  // n bytes of budget, or an empty lease when refused. A null budget means
  // unbounded: the lease is always granted and gives nothing back.
  static BudgetLease Take(MemoryBudget* budget, size_t n);

  BudgetLease(BudgetLease&& o) noexcept {
    *this = static_cast<BudgetLease&&>(o);
  }
  BudgetLease& operator=(BudgetLease&& o) noexcept;
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  ~BudgetLease() { Reset(); }

  // Whether the lease was granted.
  explicit operator bool() const { return granted_; }
  size_t Bytes() const { return bytes_; }
  // Makes a granted lease hold n bytes: more are taken from the budget, or
  // the surplus given back. False, changing nothing, when the budget refuses
  // the growth or the lease was never granted.
  [[nodiscard]] bool Resize(size_t n);
  // Gives the bytes back now.
  void Reset();

 private:
  MemoryBudget* budget_ = nullptr;
  size_t bytes_ = 0;
  bool granted_ = false;
};

}  // namespace scribbet::http
