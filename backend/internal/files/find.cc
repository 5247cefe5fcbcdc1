/*
 * Finds byte strings, and single bytes out of a small set, by ruling out whole vector blocks
 * before any bytes are compared one by one. The public functions settle the edge cases (start past
 * the end, empty needle, needle longer than the text), move the text's start to from, and pick a
 * kernel by CPU. The kernels work on offsets relative to the pointer they get, so callers add the
 * skipped part back. The case-blind search has the same shape, driven by a mask of case bits
 * computed once per needle.
 */
#include "backend/internal/files/find.h"

#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace scribbet::files {

namespace {

constexpr size_t kNpos = std::string_view::npos;

// Serves the tail too short for another vector block, and whole searches where no vector code is
// built. n may be smaller than m here, which simply finds nothing.
size_t Fallback(const char* s, size_t n, const char* q, size_t m) {
  const void* at = ::memmem(s, n, q, m);
  return at ? static_cast<size_t>(static_cast<const char*>(at) - s) : kNpos;
}

#if defined(__x86_64__)

// Blocks of the text where the needle's first and last bytes both stand at
// the right distance; only there are the bytes between compared. The vector
// width decides how many candidates one step rules out.

__attribute__((target("avx2"))) size_t FindAVX2(const char* s, size_t n,
                                                const char* q, size_t m) {
  const __m256i first = _mm256_set1_epi8(q[0]);
  const __m256i last = _mm256_set1_epi8(q[m - 1]);
  size_t i = 0;
  // The second load reads up to i + m - 1 + 32, so that end must lie within n. With n = 40 and m =
  // 5 the block at 0 fits (36 bytes), the one at 32 does not, and the last 8 bytes go to Fallback.
  for (; i + m - 1 + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + m - 1));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      // Both end bytes are known to match, so m - 2 bytes remain. This needs m of at least 2: for
      // m = 1 the length would wrap around.
      if (std::memcmp(s + i + bit + 1, q + 1, m - 2) == 0) return i + bit;
      // Clears the lowest set bit, so candidates are tried from left to right and the first hit
      // returned is the leftmost.
      mask &= mask - 1;
    }
  }
  // All starts below i have been ruled out, including those of matches reaching past i, so the
  // tail can begin exactly there.
  size_t rest = Fallback(s + i, n - i, q, m);
  return rest == kNpos ? kNpos : i + rest;
}

// SSE2 belongs to every x86-64 CPU, so this version needs neither a target attribute nor a check
// at run time.
size_t FindSSE2(const char* s, size_t n, const char* q, size_t m) {
  const __m128i first = _mm_set1_epi8(q[0]);
  const __m128i last = _mm_set1_epi8(q[m - 1]);
  size_t i = 0;
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + m - 1));
    auto mask = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(s + i + bit + 1, q + 1, m - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
  size_t rest = Fallback(s + i, n - i, q, m);
  return rest == kNpos ? kNpos : i + rest;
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

// Turns the run-time number of bytes into the compile-time K: three bytes pick kByCount[2], which
// is HighBytesAVX2<3>. bytes must hold between 1 and sizeof...(K) bytes, or the index leaves the
// table.
template <size_t... K>
size_t HighBytesAVX2Of(const char* s, size_t n, size_t i,
                       std::string_view bytes, std::index_sequence<K...>) {
  using Fn = size_t (*)(const char*, size_t, size_t, std::string_view);
  static constexpr Fn kByCount[] = {&HighBytesAVX2<K + 1>...};
  return kByCount[bytes.size() - 1](s, n, i, bytes);
}

#endif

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

size_t FindCaseScalar(const char* s, size_t n, const char* q,
                      const char* caseBits, size_t m) {
  // Written as a sum because n - m would wrap when the tail is shorter than the needle.
  for (size_t i = 0; i + m <= n; ++i) {
    if (EqualIgnoringCase(s + i, q, caseBits, m)) return i;
  }
  return kNpos;
}

#if defined(__x86_64__)

// As FindAVX2, with each of the two bytes compared against both cases.
__attribute__((target("avx2"))) size_t FindCaseAVX2(const char* s, size_t n,
                                                    const char* q,
                                                    const char* caseBits,
                                                    size_t m) {
  const __m256i first = _mm256_set1_epi8(q[0]);
  // For a letter this is its upper case ('k' gives 'K'); for another byte the mask is 0 and both
  // comparisons look for the same value.
  const __m256i firstOther =
      _mm256_set1_epi8(static_cast<char>(q[0] ^ caseBits[0]));
  const __m256i last = _mm256_set1_epi8(q[m - 1]);
  const __m256i lastOther =
      _mm256_set1_epi8(static_cast<char>(q[m - 1] ^ caseBits[m - 1]));
  size_t i = 0;
  for (; i + m - 1 + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + m - 1));
    __m256i atFirst = _mm256_or_si256(_mm256_cmpeq_epi8(a, first),
                                      _mm256_cmpeq_epi8(a, firstOther));
    __m256i atLast = _mm256_or_si256(_mm256_cmpeq_epi8(b, last),
                                     _mm256_cmpeq_epi8(b, lastOther));
    auto mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(atFirst, atLast)));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      // Compares all m bytes, the two ends included, so a needle of one byte works here, unlike in
      // FindAVX2.
      if (EqualIgnoringCase(s + i + bit, q, caseBits, m)) return i + bit;
      mask &= mask - 1;
    }
  }
  size_t rest = FindCaseScalar(s + i, n - i, q, caseBits, m);
  return rest == kNpos ? kNpos : i + rest;
}

size_t FindCaseSSE2(const char* s, size_t n, const char* q,
                    const char* caseBits, size_t m) {
  const __m128i first = _mm_set1_epi8(q[0]);
  const __m128i firstOther =
      _mm_set1_epi8(static_cast<char>(q[0] ^ caseBits[0]));
  const __m128i last = _mm_set1_epi8(q[m - 1]);
  const __m128i lastOther =
      _mm_set1_epi8(static_cast<char>(q[m - 1] ^ caseBits[m - 1]));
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
      if (EqualIgnoringCase(s + i + bit, q, caseBits, m)) return i + bit;
      mask &= mask - 1;
    }
  }
  size_t rest = FindCaseScalar(s + i, n - i, q, caseBits, m);
  return rest == kNpos ? kNpos : i + rest;
}

#endif

}  // namespace

size_t FindBytes(std::string_view text, std::string_view needle, size_t from) {
  // from equal to the size is let through, so that an empty needle is found at the very end.
  if (from > text.size()) return kNpos;
  const char* s = text.data() + from;
  const size_t n = text.size() - from;
  const size_t m = needle.size();
  if (m == 0) return from;
  if (m > n) return kNpos;
  size_t at;
  // A single byte must not reach the vector kernels, whose m - 2 would wrap.
  if (m == 1) {
    const void* p = std::memchr(s, needle[0], n);
    at = p ? static_cast<size_t>(static_cast<const char*>(p) - s) : kNpos;
  } else {
#if defined(__x86_64__)
    at = HasAVX2() ? FindAVX2(s, n, needle.data(), m)
                   : FindSSE2(s, n, needle.data(), m);
#else
    at = Fallback(s, n, needle.data(), m);
#endif
  }
  return at == kNpos ? kNpos : from + at;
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

// Relies on folded input: an upper-case letter in the needle would get no case bit and match only
// itself.
ASCIINeedle::ASCIINeedle(std::string_view folded) : needle_(folded) {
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
  const char* q = needle_.data();
  const char* bits = caseBits_.data();
#if defined(__x86_64__)
  // m = 1 needs no branch of its own: first and last are then the same byte, and both loads read
  // the same block.
  size_t at = HasAVX2() ? FindCaseAVX2(s, n, q, bits, m)
                        : FindCaseSSE2(s, n, q, bits, m);
#else
  size_t at = FindCaseScalar(s, n, q, bits, m);
#endif
  return at == kNpos ? kNpos : from + at;
}

}  // namespace scribbet::files
