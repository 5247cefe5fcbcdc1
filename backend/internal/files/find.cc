#include "backend/internal/files/find.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace scribbet::files {

namespace {

constexpr size_t kNpos = std::string_view::npos;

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
  for (; i + m - 1 + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + m - 1));
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
        _mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(s + i + bit + 1, q + 1, m - 2) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
  size_t rest = Fallback(s + i, n - i, q, m);
  return rest == kNpos ? kNpos : i + rest;
}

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

bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

#endif

}  // namespace

size_t FindBytes(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size()) return kNpos;
  const char* s = text.data() + from;
  const size_t n = text.size() - from;
  const size_t m = needle.size();
  if (m == 0) return from;
  if (m > n) return kNpos;
  size_t at;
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

}  // namespace scribbet::files
