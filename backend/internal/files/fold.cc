#include "backend/internal/files/fold.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

namespace scribbet::files {

namespace {

// Longest folded form of one character in UTF-8 bytes (U+0390 gives three
// two-byte characters).
constexpr size_t kMaxFoldedBytes = 6;

// Decodes the valid UTF-8 sequence at s[i]; its length (2 to 4), or 0 when
// the bytes there are not one. Only called for bytes of 0x80 and above.
size_t Decode(const unsigned char* s, size_t n, size_t i, uint32_t* cp) {
  const auto cont = [&](size_t k) {
    return i + k < n && (s[i + k] & 0xc0) == 0x80;
  };
  unsigned char c = s[i];
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    *cp = (uint32_t{c} & 0x1f) << 6 | (s[i + 1] & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    uint32_t v = (uint32_t{c} & 0x0f) << 12 | (uint32_t{s[i + 1]} & 0x3f) << 6 |
                 (s[i + 2] & 0x3f);
    if (v < 0x800 || (v >= 0xd800 && v <= 0xdfff)) return 0;
    *cp = v;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    uint32_t v = (uint32_t{c} & 0x07) << 18 |
                 (uint32_t{s[i + 1]} & 0x3f) << 12 |
                 (uint32_t{s[i + 2]} & 0x3f) << 6 | (s[i + 3] & 0x3f);
    if (v < 0x10000 || v > 0x10ffff) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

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
    }
  }
  // The folded form of cp, or empty text when it folds to itself.
  std::string_view Get(uint32_t cp) const {
    uint32_t e = entry_[cp];
    if (e == 0) return {};
    return std::string_view(pool_).substr(e >> 3, e & 7);
  }

 private:
  std::vector<uint32_t> entry_;
  std::string pool_;
};

const BMPTable& Table() {
  static const BMPTable table;
  return table;
}

constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Eight ASCII bytes with A-Z lowered.
uint64_t LowerASCII8(uint64_t x) {
  // Bytes are below 0x80, so adding below 0x81 to each carries into no
  // neighbour: the high bit tells "at least 'A'" and "past 'Z'".
  uint64_t atLeastA = (x + 0x3f3f3f3f3f3f3f3fULL) & kHigh;
  uint64_t pastZ = (x + 0x2525252525252525ULL) & kHigh;
  return x | ((atLeastA & ~pastZ) >> 2);
}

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
    // Sixteen bytes of ASCII at a time.
    while (i + 16 <= n) {
      uint64_t a, b;
      std::memcpy(&a, s + i, 8);
      std::memcpy(&b, s + i + 8, 8);
      if ((a | b) & kHigh) break;
      a = LowerASCII8(a);
      b = LowerASCII8(b);
      std::memcpy(o + pos, &a, 8);
      std::memcpy(o + pos + 8, &b, 8);
      i += 16;
      pos += 16;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      o[pos++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = Decode(s, n, i, &cp);
    if (len == 0) {  // not UTF-8: the byte stays
      o[pos++] = static_cast<char>(c);
      ++i;
      continue;
    }
    size_t flen;
    if (cp < 0x10000) {
      std::string_view f = table.Get(cp);
      if (f.empty()) {
        std::memcpy(o + pos, s + i, len);
        flen = len;
      } else {
        std::memcpy(o + pos, f.data(), f.size());
        flen = f.size();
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

size_t UTF8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  uint32_t cp;
  return Decode(reinterpret_cast<const unsigned char*>(s.data()), s.size(), i,
                &cp);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = UTF8Length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace scribbet::files
