#include "backend/internal/files/find.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace scribbet::files {

namespace {

constexpr size_t kNpos = std::string_view::npos;

// Verification may cost this many compared bytes beyond the bytes scanned
// before the rest of the text is left to Two-Way: ordinary text never comes
// near it, so it keeps the vector scan's speed.
constexpr size_t kVerifySlack = 64 * 1024;
// Bytes a candidate compares first; only a candidate that matches them all
// is charged for the rest of the needle.
constexpr size_t kVerifyStep = 32;

unsigned char Lower(unsigned char c) {
  return static_cast<unsigned char>(c - 'A') < 26 ? c | 0x20 : c;
}

// The maximal suffix of x[0, m) by the byte order (reversed when greater
// says so): its start minus one in *start, and its period in *period.
void MaximalSuffix(const unsigned char* x, size_t m, bool greater,
                   ptrdiff_t* start, size_t* period) {
  ptrdiff_t ms = -1;
  size_t j = 0, k = 1, p = 1;
  while (j + k < m) {
    const unsigned char a = x[j + k];
    const unsigned char b =
        x[static_cast<size_t>(ms + static_cast<ptrdiff_t>(k))];
    if (greater ? a > b : a < b) {
      j += k;
      k = 1;
      p = j - static_cast<size_t>(ms);
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      ms = static_cast<ptrdiff_t>(j);
      j = static_cast<size_t>(ms) + 1;
      k = p = 1;
    }
  }
  *start = ms;
  *period = p;
}

// Charges a candidate that matched its first step of needle bytes: what the
// vector loops' verification may spend before Two-Way takes over.
struct Verify {
  size_t work = 0;
  // Whether candidate at offset i (of bytes scanned), whose comparison costs
  // cost bytes, is still within the bound.
  bool Allow(size_t i, size_t cost) {
    work += cost;
    return work <= i + kVerifySlack;
  }
};

// Whether s[0, m) equals q where both are compared as they are.
bool EqualBytes(const char* s, const char* q, size_t m, size_t i,
                Verify& verify, bool* over) {
  const size_t first = std::min(m, kVerifyStep);
  if (!verify.Allow(i, first)) {
    *over = true;
    return false;
  }
  if (std::memcmp(s, q, first) != 0) return false;
  if (first == m) return true;
  if (!verify.Allow(i, m - first)) {
    *over = true;
    return false;
  }
  return std::memcmp(s + first, q + first, m - first) == 0;
}

// Whether s[0, m) is q with ASCII case ignored where caseBits says q holds a
// letter.
bool EqualIgnoringCase(const char* s, const char* q, const char* caseBits,
                       size_t m) {
  for (size_t k = 0; k < m; ++k) {
    // Setting 0x20 turns 'K' (0x4b) into 'k' (0x6b) and leaves 'k' alone. Where the needle has no
    // letter the mask is 0 and the byte must match exactly, so '[' is not taken for '{'.
    if ((s[k] | caseBits[k]) != q[k]) return false;
  }
  return true;
}

bool EqualCase(const char* s, const char* q, const char* caseBits, size_t m,
               size_t i, Verify& verify, bool* over) {
  const size_t first = std::min(m, kVerifyStep);
  if (!verify.Allow(i, first)) {
    *over = true;
    return false;
  }
  if (!EqualIgnoringCase(s, q, caseBits, first)) return false;
  if (first == m) return true;
  if (!verify.Allow(i, m - first)) {
    *over = true;
    return false;
  }
  return EqualIgnoringCase(s + first, q + first, caseBits + first, m - first);
}

// The vector loops below give a hit's offset, or kNpos with *rest set to
// the offset from which the text is still to be searched: where the loop's
// blocks end, or the candidate at which verification ran out of its bound.

#if defined(__x86_64__)

// Blocks of the text where the needle's first and last bytes both stand at
// the right distance; only there are the bytes between compared. The vector
// width decides how many candidates one step rules out.

__attribute__((target("avx2"))) size_t FindAVX2(const char* s, size_t n,
                                                const char* q, size_t m,
                                                size_t* rest) {
  const __m256i first = _mm256_set1_epi8(q[0]);
  const __m256i last = _mm256_set1_epi8(q[m - 1]);
  Verify verify;
  bool over = false;
  size_t i = 0;
  for (; i + m - 1 + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + m - 1));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (EqualBytes(s + i + bit, q, m, i, verify, &over)) return i + bit;
      if (over) {
        *rest = i + bit;
        return kNpos;
      }
      mask &= mask - 1;
    }
  }
  *rest = i;
  return kNpos;
}

size_t FindSSE2(const char* s, size_t n, const char* q, size_t m,
                size_t* rest) {
  const __m128i first = _mm_set1_epi8(q[0]);
  const __m128i last = _mm_set1_epi8(q[m - 1]);
  Verify verify;
  bool over = false;
  size_t i = 0;
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + m - 1));
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (EqualBytes(s + i + bit, q, m, i, verify, &over)) return i + bit;
      if (over) {
        *rest = i + bit;
        return kNpos;
      }
      mask &= mask - 1;
    }
  }
  *rest = i;
  return kNpos;
}

// The CPU is asked on the first call only; initialisation of a local static is thread-safe.
bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// The first of the K bytes in s[i, n), or n.
template <size_t K>
__attribute__((target("avx2"))) size_t HighBytesAVX2(const char* s, size_t n,
                                                     size_t i,
                                                     std::string_view bytes) {
  __m256i want[K];
  for (size_t k = 0; k < K; ++k) want[k] = _mm256_set1_epi8(bytes[k]);
  for (; i + 32 <= n; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i hit = _mm256_cmpeq_epi8(v, want[0]);
    for (size_t k = 1; k < K; ++k)
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, want[k]));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<unsigned>(__builtin_ctz(mask));
  }
  // Fewer than 32 bytes are left, too few for a full load.
  for (; i < n; ++i) {
    if (bytes.find(s[i]) != std::string_view::npos) return i;
  }
  return n;
}

template <size_t... K>
size_t HighBytesAVX2Of(const char* s, size_t n, size_t i,
                       std::string_view bytes, std::index_sequence<K...>) {
  using Fn = size_t (*)(const char*, size_t, size_t, std::string_view);
  static constexpr Fn kByCount[] = {&HighBytesAVX2<K + 1>...};
  return kByCount[bytes.size() - 1](s, n, i, bytes);
}

// The bytes of s[0, n) equal to c, 128 at a step: four compares summed in
// byte lanes, the lanes summed once a step.
__attribute__((target("avx2,popcnt"))) size_t CountByteAVX2(const char* s,
                                                            size_t n, char c) {
  const __m256i want = _mm256_set1_epi8(c);
  size_t count = 0, i = 0;
  for (; i + 128 <= n; i += 128) {
    const auto* v = reinterpret_cast<const __m256i*>(s + i);
    // Each compare gives -1 per equal byte: at most -4 per lane in all.
    __m256i sum = _mm256_add_epi8(
        _mm256_add_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(v), want),
                        _mm256_cmpeq_epi8(_mm256_loadu_si256(v + 1), want)),
        _mm256_add_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(v + 2), want),
                        _mm256_cmpeq_epi8(_mm256_loadu_si256(v + 3), want)));
    sum = _mm256_sad_epu8(_mm256_sub_epi8(_mm256_setzero_si256(), sum),
                          _mm256_setzero_si256());
    count += static_cast<size_t>(_mm256_extract_epi64(sum, 0)) +
             static_cast<size_t>(_mm256_extract_epi64(sum, 1)) +
             static_cast<size_t>(_mm256_extract_epi64(sum, 2)) +
             static_cast<size_t>(_mm256_extract_epi64(sum, 3));
  }
  for (; i + 32 <= n; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    count += static_cast<size_t>(__builtin_popcount(static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, want)))));
  }
  for (; i < n; ++i) count += s[i] == c;
  return count;
}

// The needle's first and last bytes, each in both cases, for
// CaseCandidatesAVX2.
__attribute__((target("avx2"))) void CaseEndsAVX2(const char* q,
                                                  const char* caseBits,
                                                  size_t m, __m256i ends[4]) {
  ends[0] = _mm256_set1_epi8(q[0]);
  ends[1] = _mm256_set1_epi8(static_cast<char>(q[0] ^ caseBits[0]));
  ends[2] = _mm256_set1_epi8(q[m - 1]);
  ends[3] = _mm256_set1_epi8(static_cast<char>(q[m - 1] ^ caseBits[m - 1]));
}

// The offsets of s[0, 32) where the needle's first byte stands and its last
// m - 1 later, each in either case.
__attribute__((target("avx2"))) inline __m256i CaseCandidatesAVX2(
    const __m256i ends[4], const char* s, size_t m) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i b =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + m - 1));
  return _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, ends[0]),
                                          _mm256_cmpeq_epi8(a, ends[1])),
                          _mm256_or_si256(_mm256_cmpeq_epi8(b, ends[2]),
                                          _mm256_cmpeq_epi8(b, ends[3])));
}

// As FindAVX2, with each of the two bytes compared against both cases.
__attribute__((target("avx2"))) size_t FindCaseAVX2(const char* s, size_t n,
                                                    const char* q,
                                                    const char* caseBits,
                                                    size_t m, size_t* rest) {
  __m256i ends[4];
  CaseEndsAVX2(q, caseBits, m, ends);
  Verify verify;
  bool over = false;
  size_t i = 0;
  for (; i + m - 1 + 32 <= n; i += 32) {
    auto mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(CaseCandidatesAVX2(ends, s + i, m)));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (EqualCase(s + i + bit, q, caseBits, m, i, verify, &over))
        return i + bit;
      if (over) {
        *rest = i + bit;
        return kNpos;
      }
      mask &= mask - 1;
    }
  }
  *rest = i;
  return kNpos;
}

// Where ASCIINeedle::Clear's pass over s[0, n) stopped: the first block
// holding a candidate or one of the K bytes (then *seen), or where the
// blocks end. The line feeds of the blocks before it that lie wholly in
// s[0, countTo) are added to *lineFeeds.
template <size_t K>
__attribute__((target("avx2,popcnt"))) size_t ClearAVX2(
    const char* s, size_t n, const char* q, const char* caseBits, size_t m,
    std::string_view bytes, size_t countTo, size_t* lineFeeds, bool* seen) {
  __m256i ends[4];
  CaseEndsAVX2(q, caseBits, m, ends);
  __m256i want[K > 0 ? K : 1];
  for (size_t k = 0; k < K; ++k) want[k] = _mm256_set1_epi8(bytes[k]);
  const __m256i lineFeed = _mm256_set1_epi8('\n');
  size_t i = 0, count = 0;
  for (; i + m - 1 + 32 <= n; i += 32) {
    __m256i hit = CaseCandidatesAVX2(ends, s + i, m);
    const __m256i a =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    for (size_t k = 0; k < K; ++k)
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(a, want[k]));
    if (_mm256_movemask_epi8(hit) != 0) {
      *seen = true;
      break;
    }
    if (i + 32 <= countTo) {
      count += static_cast<size_t>(__builtin_popcount(static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lineFeed)))));
    }
  }
  *lineFeeds += count;
  return i;
}

template <size_t... K>
size_t ClearAVX2Of(const char* s, size_t n, const char* q, const char* caseBits,
                   size_t m, std::string_view bytes, size_t countTo,
                   size_t* lineFeeds, bool* seen, std::index_sequence<K...>) {
  using Fn = size_t (*)(const char*, size_t, const char*, const char*, size_t,
                        std::string_view, size_t, size_t*, bool*);
  static constexpr Fn kByCount[] = {&ClearAVX2<K>...};
  return kByCount[bytes.size()](s, n, q, caseBits, m, bytes, countTo, lineFeeds,
                                seen);
}

size_t FindCaseSSE2(const char* s, size_t n, const char* q,
                    const char* caseBits, size_t m, size_t* rest) {
  const __m128i first = _mm_set1_epi8(q[0]);
  const __m128i firstOther =
      _mm_set1_epi8(static_cast<char>(q[0] ^ caseBits[0]));
  const __m128i last = _mm_set1_epi8(q[m - 1]);
  const __m128i lastOther =
      _mm_set1_epi8(static_cast<char>(q[m - 1] ^ caseBits[m - 1]));
  Verify verify;
  bool over = false;
  size_t i = 0;
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + m - 1));
    __m128i atFirst =
        _mm_or_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(a, firstOther));
    __m128i atLast =
        _mm_or_si128(_mm_cmpeq_epi8(b, last), _mm_cmpeq_epi8(b, lastOther));
    auto mask = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(atFirst, atLast)));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (EqualCase(s + i + bit, q, caseBits, m, i, verify, &over))
        return i + bit;
      if (over) {
        *rest = i + bit;
        return kNpos;
      }
      mask &= mask - 1;
    }
  }
  *rest = i;
  return kNpos;
}

#endif

// The hit in s[0, n) found by a vector loop, or by Two-Way in the rest
// that the loop left.
size_t Finish(size_t at, size_t rest, const TwoWay& twoWay,
              std::string_view needle, const char* s, size_t n, bool lower) {
  if (at != kNpos) return at;
  if (rest + needle.size() > n) return kNpos;
  size_t tail = twoWay.Find(needle, s + rest, n - rest, lower);
  return tail == kNpos ? kNpos : rest + tail;
}

}  // namespace

TwoWay::TwoWay(std::string_view needle) {
  const auto* x = reinterpret_cast<const unsigned char*>(needle.data());
  const size_t m = needle.size();
  if (m == 0) return;
  ptrdiff_t less, greater;
  size_t lessPeriod, greaterPeriod;
  MaximalSuffix(x, m, false, &less, &lessPeriod);
  MaximalSuffix(x, m, true, &greater, &greaterPeriod);
  // The later of the two maximal suffixes gives a critical factorization.
  if (less > greater) {
    critical_ = less;
    period_ = lessPeriod;
  } else {
    critical_ = greater;
    period_ = greaterPeriod;
  }
  const auto left = static_cast<size_t>(critical_ + 1);
  periodic_ = period_ + left <= m && std::memcmp(x, x + period_, left) == 0;
  if (!periodic_) period_ = std::max(left, m - left) + 1;
}

size_t TwoWay::Find(std::string_view needle, const char* text, size_t n,
                    bool lower) const {
  const auto* x = reinterpret_cast<const unsigned char*>(needle.data());
  const auto* y = reinterpret_cast<const unsigned char*>(text);
  const auto m = static_cast<ptrdiff_t>(needle.size());
  const auto end = static_cast<ptrdiff_t>(n) - m;
  const auto at = [&](ptrdiff_t k) { return lower ? Lower(y[k]) : y[k]; };
  const ptrdiff_t ell = critical_;
  const auto per = static_cast<ptrdiff_t>(period_);
  if (periodic_) {
    // What of the needle's left part the last shift by the period kept
    // matched, so that it is not compared again.
    ptrdiff_t memory = -1;
    for (ptrdiff_t j = 0; j <= end;) {
      ptrdiff_t i = std::max(ell, memory) + 1;
      while (i < m && x[i] == at(i + j)) ++i;
      if (i < m) {
        j += i - ell;
        memory = -1;
        continue;
      }
      i = ell;
      while (i > memory && x[i] == at(i + j)) --i;
      if (i <= memory) return static_cast<size_t>(j);
      j += per;
      memory = m - per - 1;
    }
    return kNpos;
  }
  for (ptrdiff_t j = 0; j <= end;) {
    ptrdiff_t i = ell + 1;
    while (i < m && x[i] == at(i + j)) ++i;
    if (i < m) {
      j += i - ell;
      continue;
    }
    i = ell;
    while (i >= 0 && x[i] == at(i + j)) --i;
    if (i < 0) return static_cast<size_t>(j);
    j += per;
  }
  return kNpos;
}

BytesNeedle::BytesNeedle(std::string_view needle)
    : needle_(needle), twoWay_(needle_) {}

size_t BytesNeedle::Find(std::string_view text, size_t from) const {
  if (from > text.size()) return kNpos;
  const char* s = text.data() + from;
  const size_t n = text.size() - from;
  const size_t m = needle_.size();
  if (m == 0) return from;
  if (m > n) return kNpos;
  size_t at;
  if (m == 1) {
    const void* p = std::memchr(s, needle_[0], n);
    at = p ? static_cast<size_t>(static_cast<const char*>(p) - s) : kNpos;
  } else {
    size_t rest = 0;
#if defined(__x86_64__)
    at = HasAVX2() ? FindAVX2(s, n, needle_.data(), m, &rest)
                   : FindSSE2(s, n, needle_.data(), m, &rest);
#else
    at = kNpos;
#endif
    at = Finish(at, rest, twoWay_, needle_, s, n, false);
  }
  return at == kNpos ? kNpos : from + at;
}

size_t FindBytes(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size()) return kNpos;
  if (needle.empty()) return from;
  if (needle.size() > text.size() - from) return kNpos;
  return BytesNeedle(needle).Find(text, from);
}

size_t FindHighByte(std::string_view text, std::string_view bytes,
                    size_t from) {
  if (from >= text.size() || bytes.empty()) return kNpos;
  const char* s = text.data();
  const size_t n = text.size();
  size_t i = from;
#if defined(__x86_64__)
  // A larger set would index past the table of kernels, so it takes the plain loop below.
  if (HasAVX2() && bytes.size() <= kMaxHighBytes) {
    i = HighBytesAVX2Of(s, n, i, bytes,
                        std::make_index_sequence<kMaxHighBytes>());
    // The kernel reports "none" as n, which callers of this function expect as npos.
    if (i != n) return i;
    return kNpos;
  }
#endif
  for (; i < n; ++i) {
    if (bytes.find(s[i]) != std::string_view::npos) return i;
  }
  return kNpos;
}

size_t CountByte(std::string_view text, char byte) {
  const char* s = text.data();
  const size_t n = text.size();
#if defined(__x86_64__)
  if (HasAVX2()) return CountByteAVX2(s, n, byte);
#endif
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += s[i] == byte;
  return count;
}

ASCIINeedle::ASCIINeedle(std::string_view folded)
    : needle_(folded), twoWay_(needle_) {
  caseBits_.resize(needle_.size());
  for (size_t k = 0; k < needle_.size(); ++k)
    caseBits_[k] = needle_[k] >= 'a' && needle_[k] <= 'z' ? 0x20 : 0;
}

size_t ASCIINeedle::Find(std::string_view text, size_t from) const {
  if (from > text.size()) return kNpos;
  const char* s = text.data() + from;
  const size_t n = text.size() - from;
  const size_t m = needle_.size();
  if (m == 0) return from;
  if (m > n) return kNpos;
  size_t rest = 0;
#if defined(__x86_64__)
  const char* q = needle_.data();
  const char* bits = caseBits_.data();
  size_t at = HasAVX2() ? FindCaseAVX2(s, n, q, bits, m, &rest)
                        : FindCaseSSE2(s, n, q, bits, m, &rest);
#else
  size_t at = kNpos;
#endif
  at = Finish(at, rest, twoWay_, needle_, s, n, true);
  return at == kNpos ? kNpos : from + at;
}

bool ASCIINeedle::Clear(std::string_view text, std::string_view bytes,
                        size_t countTo, size_t* lineFeeds) const {
  size_t i = 0, count = 0;
  bool seen = false;
#if defined(__x86_64__)
  if (HasAVX2() && bytes.size() <= kMaxHighBytes) {
    i = ClearAVX2Of(text.data(), text.size(), needle_.data(), caseBits_.data(),
                    needle_.size(), bytes, countTo, &count, &seen,
                    std::make_index_sequence<kMaxHighBytes + 1>());
  }
#endif
  if (lineFeeds != nullptr) {
    // The blocks counted are those before i that end by countTo.
    const size_t counted = std::min(i, countTo / 32 * 32);
    *lineFeeds =
        count + CountByte(text.substr(counted, countTo - counted), '\n');
  }
  if (seen) return false;
  // What the blocks left: the bytes from i on, and hits that begin there.
  return FindHighByte(text, bytes, i) == kNpos && Find(text, i) == kNpos;
}

}  // namespace scribbet::files
