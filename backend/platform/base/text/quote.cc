#include "backend/platform/base/text/quote.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>

#include "backend/platform/base/text/unicode.h"
#include "backend/platform/base/text/utf8.h"

namespace scribbet::base::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII other than the backslash: copied as it is unless it is
// the quote.
constexpr std::array<bool, 256> kCopy = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '\\';
  return t;
}();

char* WriteHexEscape(char* p, char kind, uint32_t v, int digits) {
  *p++ = '\\';
  *p++ = kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    *p++ = kHex[(v >> shift) & 0xf];
  return p;
}

// The letter of the escape of an ASCII control that has one ('n' for a line
// feed), or 0.
char ControlLetter(unsigned char c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// Word-at-a-time tests on eight bytes: whether any byte is zero, or below
// 0x20.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr uint64_t AnyZero(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
constexpr uint64_t AnyBelowSpace(uint64_t w) {
  return (w - 0x20 * kOnes) & ~w & kHighs;
}

uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

#if defined(__SSE2__)
// Bit k set when byte k of v is copied as it is: above 0x1f and below 0x7f
// as signed bytes (which also rules out 0x80 and up), and neither the quote
// nor the backslash.
unsigned CopyableMask(__m128i v, __m128i quote) {
  __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1f)),
                                    _mm_cmplt_epi8(v, _mm_set1_epi8(0x7f)));
  __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_andnot_si128(special, printable)));
}

__m128i Load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
#endif

// The end of the run of bytes from i on that are copied as they are.
size_t CopyableRun(const char* s, size_t n, size_t i, char quote) {
#if defined(__SSE2__)
  const __m128i q = _mm_set1_epi8(quote);
  for (; i + 16 <= n; i += 16) {
    unsigned m = CopyableMask(Load16(s + i), q);
    if (m != 0xffff) return i + static_cast<size_t>(__builtin_ctz(~m));
  }
  if (i < n && n >= 16) {
    // The rest within the last 16 bytes, read overlapping what went before.
    size_t rest = n - i;
    unsigned m = CopyableMask(Load16(s + n - 16), q) >> (16 - rest);
    unsigned all = (1u << rest) - 1;
    if ((m & all) == all) return n;
    return i + static_cast<size_t>(__builtin_ctz(~m));
  }
#endif
  const uint64_t quotes = static_cast<unsigned char>(quote) * kOnes;
  for (; i + 8 <= n; i += 8) {
    uint64_t w = Load8(s + i);
    if ((w & kHighs) | AnyBelowSpace(w) | AnyZero(w ^ quotes) |
        AnyZero(w ^ ('\\' * kOnes)) | AnyZero(w ^ (0x7f * kOnes))) {
      break;
    }
  }
  while (i < n && kCopy[static_cast<unsigned char>(s[i])] && s[i] != quote) ++i;
  return i;
}

}  // namespace

char* WriteEscaped(char* p, std::string_view s, char quote) {
  const char* data = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Find the run of bytes copied as they are before copying it, so that
    // the loads do not wait on stores to the output.
    const size_t start = i;
    i = CopyableRun(data, n, i, quote);
    std::memcpy(p, data + start, i - start);
    p += i - start;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\\' || c == static_cast<unsigned char>(quote)) {
        *p++ = '\\';
        *p++ = static_cast<char>(c);
      } else if (char letter = ControlLetter(c)) {
        *p++ = '\\';
        *p++ = letter;
      } else {
        p = WriteHexEscape(p, 'x', c, 2);
      }
      continue;
    }
    const Rune r = DecodeNonAscii(s.substr(i));
    if (!r.valid) {
      p = WriteHexEscape(p, 'x', c, 2);
    } else if (IsPrint(r.value)) {
      std::memcpy(p, data + i, r.size);
      p += r.size;
    } else if (r.value < 0x10000) {
      p = WriteHexEscape(p, 'u', r.value, 4);
    } else {
      p = WriteHexEscape(p, 'U', r.value, 8);
    }
    i += r.size;
  }
  return p;
}

void AppendEscaped(std::string& out, std::string_view s, char quote) {
  const size_t old = out.size();
  out.resize(old + EscapedMax(s.size()));
  char* end = WriteEscaped(out.data() + old, s, quote);
  out.resize(static_cast<size_t>(end - out.data()));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, '"');
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string utf8;
  AppendRune(utf8, IsScalarValue(r) ? r : kReplacement);
  std::string out = "'";
  AppendEscaped(out, utf8, '\'');
  out += '\'';
  return out;
}

}  // namespace scribbet::base::text
