#include "backend/internal/files/fold.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "backend/platform/base/text/utf8.h"

namespace scribbet::files {

namespace {

// Room kept past the input's own length: the longest folded form of one
// character is six bytes (U+0390 gives three two-byte characters), and
// forms are copied eight bytes at a time.
constexpr size_t kMaxFoldedBytes = 8;

// The folded form of cp in UTF-8, written to out; its length.
size_t FoldCodePoint(uint32_t cp, char* out) {
  utf8proc_int32_t folded[4];
  int boundclass = 0;
  utf8proc_ssize_t n =
      utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), folded, 4,
                              UTF8PROC_CASEFOLD, &boundclass);
  if (n <= 0 || n > 4) n = 1, folded[0] = static_cast<utf8proc_int32_t>(cp);
  size_t len = 0;
  for (utf8proc_ssize_t k = 0; k < n; ++k) {
    len += static_cast<size_t>(utf8proc_encode_char(
        folded[k], reinterpret_cast<utf8proc_uint8_t*>(out + len)));
  }
  return len;
}

// The folded forms of the Basic Multilingual Plane, looked up rather than
// asked of utf8proc for every character of a text.
class BMPTable {
 public:
  BMPTable() : entry_(0x10000, 0) {
    char buf[16], orig[4];
    for (uint32_t cp = 0x80; cp < 0x10000; ++cp) {
      if (cp >= 0xd800 && cp <= 0xdfff) continue;
      size_t len = FoldCodePoint(cp, buf);
      size_t olen = static_cast<size_t>(
          utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp),
                               reinterpret_cast<utf8proc_uint8_t*>(orig)));
      if (len == olen && std::memcmp(buf, orig, len) == 0) continue;
      entry_[cp] = static_cast<uint32_t>(pool_.size() << 3 | len);
      pool_.append(buf, len);
      for (size_t k = 0; k < len; ++k)
        asciiAfter_[static_cast<unsigned char>(orig[0])].Add(
            static_cast<unsigned char>(buf[k]));
    }
    // Every form may be copied as eight bytes.
    pool_.append(8, '\0');
    // Past the BMP only planes 1 to 3 (lead byte 0xF0) are looked into:
    // the planes above hold no character with a case folding (a test
    // checks that utf8proc agrees).
    for (uint32_t cp = 0x10000; cp < 0x40000; ++cp) {
      if (utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))
              ->casefold_seqindex == UINT16_MAX)
        continue;
      size_t len = FoldCodePoint(cp, buf);
      for (size_t k = 0; k < len; ++k)
        asciiAfter_[0xf0].Add(static_cast<unsigned char>(buf[k]));
    }
  }
  // Writes the folded form of cp to out and returns its length, or returns
  // 0 when cp folds to itself. Writes eight bytes in any case.
  size_t Put(uint32_t cp, char* out) const {
    uint32_t e = entry_[cp];
    if (e == 0) return 0;
    std::memcpy(out, pool_.data() + (e >> 3), 8);
    return e & 7;
  }
  const ASCIISet& ASCIIAfter(unsigned char lead) const {
    return asciiAfter_[lead];
  }

 private:
  std::vector<uint32_t> entry_;
  std::string pool_;
  ASCIISet asciiAfter_[256];
};

const BMPTable& Table() {
  static const BMPTable table;
  return table;
}

// Copies the run of ASCII at s[i] to o[pos] with A-Z lowered, sixteen
// bytes at a time, up to the first byte of 0x80 or above or to where fewer
// than sixteen are left; returns the run's length. Writes up to fifteen
// bytes past it, which the caller overwrites.
#if defined(__x86_64__)
size_t LowerASCIIRun(const unsigned char* s, size_t i, size_t n, char* o,
                     size_t pos) {
  const __m128i beforeA = _mm_set1_epi8('A' - 1);
  const __m128i afterZ = _mm_set1_epi8('Z' + 1);
  const __m128i bit = _mm_set1_epi8(0x20);
  size_t run = 0;
  while (i + run + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + run));
    // Bytes of 0x80 and above compare as negative: never upper case.
    __m128i upper =
        _mm_and_si128(_mm_cmpgt_epi8(v, beforeA), _mm_cmpgt_epi8(afterZ, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + pos + run),
                     _mm_or_si128(v, _mm_and_si128(upper, bit)));
    auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (high != 0) return run + static_cast<unsigned>(__builtin_ctz(high));
    run += 16;
  }
  return run;
}
#else
size_t LowerASCIIRun(const unsigned char* s, size_t i, size_t n, char* o,
                     size_t pos) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t run = 0;
  while (i + run + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, s + i + run, 8);
    if (x & kHigh) break;
    // Bytes are below 0x80, so adding below 0x81 to each carries into no
    // neighbour: the high bit tells "at least 'A'" and "past 'Z'".
    uint64_t atLeastA = (x + 0x3f3f3f3f3f3f3f3fULL) & kHigh;
    uint64_t pastZ = (x + 0x2525252525252525ULL) & kHigh;
    x |= (atLeastA & ~pastZ) >> 2;
    std::memcpy(o + pos + run, &x, 8);
    run += 8;
  }
  return run;
}
#endif

}  // namespace

size_t FoldInto(std::string_view in, std::string& buf,
                std::vector<Shift>* shifts) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  // Room for the rest of the input byte for byte, and one character more:
  // only a character whose folded form is longer can use up the slack, and
  // the room is restored after it.
  const auto ensure = [&](size_t pos, size_t rest) {
    size_t need = pos + rest + kMaxFoldedBytes;
    if (buf.size() < need) buf.resize(need + rest / 4);
  };
  ensure(0, n);
  char* o = buf.data();
  size_t pos = 0, i = 0;
  const BMPTable& table = Table();
  while (i < n) {
    size_t run = LowerASCIIRun(s, i, n, o, pos);
    i += run;
    pos += run;
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      o[pos++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len;
    if (c >= 0xc2 && c <= 0xdf && i + 1 < n && (s[i + 1] & 0xc0) == 0x80) {
      // Two bytes, the most common case beyond ASCII: decoded here.
      cp = static_cast<uint32_t>(c & 0x1f) << 6 | (s[i + 1] & 0x3f);
      len = 2;
    } else {
      const base::text::Rune rune =
          base::text::DecodeNonAscii(std::string_view(in.data() + i, n - i));
      if (!rune.valid) {  // not UTF-8: the byte stays
        o[pos++] = static_cast<char>(c);
        ++i;
        continue;
      }
      cp = static_cast<uint32_t>(rune.value);
      len = rune.size;
    }
    size_t flen;
    if (cp < 0x10000) {
      // The room kept covers eight bytes: one character more than the rest
      // of the input, which is at least this one's two.
      flen = table.Put(cp, o + pos);
      if (flen == 0) {
        o[pos] = static_cast<char>(s[i]);
        o[pos + 1] = static_cast<char>(s[i + 1]);
        if (len == 3) o[pos + 2] = static_cast<char>(s[i + 2]);
        flen = len;
      }
    } else {
      flen = FoldCodePoint(cp, o + pos);
    }
    if (flen != len && shifts != nullptr) {
      shifts->push_back({static_cast<uint32_t>(pos), static_cast<uint32_t>(i),
                         static_cast<uint16_t>(flen),
                         static_cast<uint16_t>(len)});
    }
    pos += flen;
    i += len;
    if (flen > len) {
      ensure(pos, n - i);
      o = buf.data();
    }
  }
  return pos;
}

std::string Fold(std::string_view in) {
  std::string buf;
  buf.resize(FoldInto(in, buf, nullptr));
  return buf;
}

void PrepareFolding() { Table(); }

ASCIISet ASCIIInFoldsAfter(unsigned char lead) {
  return Table().ASCIIAfter(lead);
}

ASCIISet ASCIIInFold(std::string_view s, size_t* len) {
  const base::text::Rune rune = base::text::DecodeNonAscii(s);
  *len = rune.size;
  ASCIISet out;
  if (!rune.valid) return out;
  char buf[16];
  const auto cp = static_cast<uint32_t>(rune.value);
  size_t n = cp < 0x10000 ? Table().Put(cp, buf) : FoldCodePoint(cp, buf);
  for (size_t k = 0; k < n; ++k) out.Add(static_cast<unsigned char>(buf[k]));
  return out;
}

size_t OriginalOffset(const std::vector<Shift>& shifts, size_t folded,
                      bool roundUp) {
  auto it =
      std::upper_bound(shifts.begin(), shifts.end(), folded,
                       [](size_t f, const Shift& sh) { return f < sh.folded; });
  if (it == shifts.begin()) return folded;
  const Shift& sh = *(it - 1);
  if (folded == sh.folded) return sh.original;
  if (folded < sh.folded + size_t{sh.foldedLen})
    return roundUp ? sh.original + size_t{sh.originalLen} : sh.original;
  return sh.original + sh.originalLen + (folded - sh.folded - sh.foldedLen);
}

}  // namespace scribbet::files
