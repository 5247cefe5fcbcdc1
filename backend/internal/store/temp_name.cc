/*
 * Makes and recognises the hidden names of a save's temporary file and a document's lock file.
 * TempName spells a salt, which NextSalt can supply, into the name, while LockName depends on the
 * document's name alone. IsTempName and IsLockName test the shape only, so a change to a builder's
 * layout must be made in its checker too.
 */
#include "backend/internal/store/temp_name.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

namespace scribbet::store {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kTagDigits = 16;
constexpr std::string_view kSuffix = ".tmp";
constexpr std::string_view kLockSuffix = ".lock";

}  // namespace

std::string TempName(std::string_view target, uint64_t salt) {
  size_t slash = target.rfind('/');
  std::string_view dir, base;
  if (slash == std::string_view::npos) {
    base = target;
  } else {
    dir = target.substr(0, slash + 1);
    base = target.substr(slash + 1);
  }
  if (base.size() > kMaxTempBase) base = base.substr(0, kMaxTempBase);
  char tag[kTagDigits];
  // The highest four bits come first, zeros included: salt 1 gives fifteen "0" digits, then "1".
  // IsTempName relies on this fixed width.
  for (size_t i = 0; i < kTagDigits; ++i)
    tag[i] = kHex[(salt >> (60 - 4 * i)) & 0xf];
  std::string name;
  name.reserve(dir.size() + base.size() + 2 + kTagDigits + kSuffix.size());
  name.append(dir).append(".").append(base).append(".");
  name.append(tag, kTagDigits).append(kSuffix);
  return name;
}

uint64_t NextSalt() {
  static std::atomic<uint64_t> counter{0};
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Relaxed order is enough, since fetch_add alone gives concurrent calls different counter values
  // and no other data depends on it.
  uint64_t x =
      (static_cast<uint64_t>(ts.tv_nsec) << 20) ^
      static_cast<uint64_t>(ts.tv_sec) ^
      (static_cast<uint64_t>(::getpid()) << 40) ^
      counter.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed);
  // splitmix64 finaliser: spread the bits so names do not look sequential.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

bool IsTempName(std::string_view name) {
  // "." + base (1 to kMaxTempBase bytes) + "." + digits + ".tmp"
  constexpr size_t kFixed = 1 + 1 + kTagDigits + kSuffix.size();
  // kFixed is 22, so 23 to 222 bytes pass; the lower bound also keeps the subtractions below from
  // wrapping.
  if (name.size() < kFixed + 1 || name.size() > kFixed + kMaxTempBase)
    return false;
  if (name.front() != '.' || !name.ends_with(kSuffix)) return false;
  if (name.find('/') != std::string_view::npos) return false;
  std::string_view tag =
      name.substr(name.size() - kSuffix.size() - kTagDigits, kTagDigits);
  for (char c : tag) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The base may hold dots itself, so the separator is checked at its place counted from the end.
  return name[name.size() - kSuffix.size() - kTagDigits - 1] == '.';
}

std::string LockName(std::string_view name) {
  if (name.size() > kMaxTempBase) name = name.substr(0, kMaxTempBase);
  std::string out;
  out.reserve(1 + name.size() + kLockSuffix.size());
  out.append(".").append(name).append(kLockSuffix);
  return out;
}

bool IsLockName(std::string_view name) {
  // More than 6 bytes means at least one byte of name: "..lock" is refused.
  return name.size() > 1 + kLockSuffix.size() &&
         name.size() <= 1 + kMaxTempBase + kLockSuffix.size() &&
         name.front() == '.' && name.ends_with(kLockSuffix) &&
         name.find('/') == std::string_view::npos;
}

}  // namespace scribbet::store
