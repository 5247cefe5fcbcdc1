#include "backend/platform/http/throw_trace.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

namespace scribbet::http::internal {

namespace {

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

// The C++ runtime's own throw, which the one below hands each exception to.
ThrowFn RuntimeThrow() {
  static const ThrowFn fn =
      reinterpret_cast<ThrowFn>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}

// Found before the first throw: the lookup may allocate, which a throw of
// bad_alloc must not.
[[maybe_unused]] const ThrowFn kFoundAtStart = RuntimeThrow();

// The last throws, oldest overwritten first. A throw is rare on the paths
// that serve requests, so one lock for all is enough.
constexpr size_t kRecords = 32;

struct Record {
  const void* thrown = nullptr;
  uint64_t seq = 0;  // 0: empty
  size_t count = 0;
  std::array<const void*, kThrowFrames> frames{};
};

struct Records {
  std::mutex mu;
  uint64_t next = 0;
  std::array<Record, kRecords> slots;
};

Records& TheRecords() {
  static Records r;
  return r;
}

void RecordThrow(const void* thrown) {
  std::array<const void*, kThrowFrames + 1> frames{};
  // Skips this function and __cxa_throw itself; no allocation.
  size_t n = boost::stacktrace::safe_dump_to(2, frames.data(), sizeof(frames));
  n = std::min(n, kThrowFrames);
  Records& r = TheRecords();
  std::lock_guard lock(r.mu);
  uint64_t seq = ++r.next;
  Record& rec = r.slots[seq % kRecords];
  rec.thrown = thrown;
  rec.seq = seq;
  rec.count = n;
  std::copy_n(frames.begin(), n, rec.frames.begin());
}

}  // namespace

size_t ThrownFrames(const void* thrown, std::span<const void*> out) {
  if (thrown == nullptr) return 0;
  Records& r = TheRecords();
  std::lock_guard lock(r.mu);
  // The latest throw of that object: its address may have served others.
  const Record* found = nullptr;
  for (const Record& rec : r.slots) {
    if (rec.seq != 0 && rec.thrown == thrown &&
        (found == nullptr || rec.seq > found->seq)) {
      found = &rec;
    }
  }
  if (found == nullptr) return 0;
  size_t n = std::min(found->count, out.size());
  std::copy_n(found->frames.begin(), n, out.begin());
  return n;
}

}  // namespace scribbet::http::internal

// Every throw expression calls this; it records the stack, then throws as
// the runtime does. (Defined before this file holds any throw expression of
// its own, for which the compiler would declare it otherwise.)
extern "C" [[noreturn]] void __cxa_throw(void* thrown, std::type_info* type,
                                         void (*destroy)(void*)) {
  namespace internal = scribbet::http::internal;
  internal::RecordThrow(thrown);
  internal::ThrowFn fn = internal::RuntimeThrow();
  if (fn == nullptr) std::abort();  // no runtime to throw with
  fn(thrown, type, destroy);
  std::abort();  // the runtime's throw does not return
}
