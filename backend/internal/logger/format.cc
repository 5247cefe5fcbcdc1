#include "backend/internal/logger/format.h"

#include <fmt/format.h>
#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace scribbet::logger {
namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view text;
  int colour;
};

constexpr std::array<LevelInfo, 7> kLevels{{
    {"panic", "PANI", 31},
    {"fatal", "FATA", 31},
    {"error", "ERRO", 31},
    {"warning", "WARN", 33},
    {"info", "INFO", 36},
    {"debug", "DEBU", 37},
    {"trace", "TRAC", 37},
}};
constexpr LevelInfo kUnknownLevel{"unknown", "UNKN", 37};

const LevelInfo& Info(Level level) {
  auto i = static_cast<uint32_t>(level);
  return i < kLevels.size() ? kLevels[i] : kUnknownLevel;
}

// Byte classes: bare value characters, and ASCII a quoted value copies as is.
constexpr std::array<bool, 256> MakeBare() {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._/@^+"))
    t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> MakeCopy() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kBare = MakeBare();
constexpr std::array<bool, 256> kCopy = MakeCopy();

constexpr char kHex[] = "0123456789abcdef";

char* WriteHexEscape(char* p, char kind, uint32_t v, int digits) {
  *p++ = '\\';
  *p++ = kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    *p++ = kHex[(v >> shift) & 0xf];
  return p;
}

// The letter of the C escape for c ('n' for a line feed, '"' for a double
// quote), or 0 when c has none.
char EscapeLetter(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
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

// Word-at-a-time tests on eight bytes: whether any byte is zero, below
// 0x20, or has the high bit set.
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
// as signed bytes (which also rules out 0x80 and up), and neither '"' nor
// '\\'.
unsigned CopyableMask(__m128i v) {
  __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1f)),
                                    _mm_cmplt_epi8(v, _mm_set1_epi8(0x7f)));
  __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_andnot_si128(special, printable)));
}

__m128i Load16(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
#endif

// The end of the run of bytes from i on that a quoted value copies as they
// are: printable ASCII other than '"' and '\\'.
size_t CopyableRun(const char* s, size_t n, size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    unsigned m = CopyableMask(Load16(s + i));
    if (m != 0xffff) return i + static_cast<size_t>(__builtin_ctz(~m));
  }
  if (i < n && n >= 16) {
    // The rest within the last 16 bytes, read overlapping what went before.
    size_t rest = n - i;
    unsigned m = CopyableMask(Load16(s + n - 16)) >> (16 - rest);
    unsigned all = (1u << rest) - 1;
    if ((m & all) == all) return n;
    return i + static_cast<size_t>(__builtin_ctz(~m));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t w = Load8(s + i);
    if ((w & kHighs) | AnyBelowSpace(w) | AnyZero(w ^ ('"' * kOnes)) |
        AnyZero(w ^ ('\\' * kOnes)) | AnyZero(w ^ (0x7f * kOnes))) {
      break;
    }
  }
  while (i < n && kCopy[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Length of the UTF-8 sequence at the start of s and its code point, or
// length 1 and -1 for a byte that does not begin a valid sequence.
size_t Decode(std::string_view s, int32_t* cp) {
  if (!s.empty() && static_cast<unsigned char>(s[0]) < 0x80) {
    *cp = static_cast<unsigned char>(s[0]);
    return 1;
  }
  utf8proc_int32_t c;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &c);
  if (n <= 0) {
    *cp = -1;
    return 1;
  }
  *cp = c;
  return static_cast<size_t>(n);
}

bool IsPrint(int32_t cp) {
  // Categories Lu through So are exactly the letters, marks, numbers,
  // punctuation and symbols.
  auto cat = utf8proc_category(cp);
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// --- Formatting of placeholders -------------------------------------------

struct Directive {
  bool minus = false, plus = false, space = false, zero = false;
  bool hasWidth = false, hasPrec = false;
  size_t width = 0, prec = 0;
};

constexpr size_t kMaxNum = 1000000;  // Go's limit on widths and precisions

void AppendDecimal(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void Pad(std::string& out, size_t have, const Directive& d) {
  if (d.hasWidth && d.width > have) out.append(d.width - have, ' ');
}

void AppendText(std::string& out, std::string_view s, const Directive& d) {
  if (d.hasPrec) {
    size_t i = 0, chars = 0;
    int32_t cp;
    while (i < s.size() && chars < d.prec)
      i += Decode(s.substr(i), &cp), ++chars;
    s = s.substr(0, i);
  }
  if (!d.hasWidth) {
    out.append(s);
    return;
  }
  size_t chars = CharCount(s);
  if (!d.minus) Pad(out, chars, d);
  out.append(s);
  if (d.minus) Pad(out, chars, d);
}

void AppendInt(std::string& out, int64_t v, const Directive& d) {
  // Magnitude via unsigned arithmetic so INT64_MIN is safe.
  uint64_t mag =
      v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char digits[24];
  size_t nd = 0;
  if (!(d.hasPrec && d.prec == 0 && mag == 0)) {
    auto r = std::to_chars(digits, digits + sizeof digits, mag);
    nd = static_cast<size_t>(r.ptr - digits);
  }
  char sign = v < 0 ? '-' : d.plus ? '+' : d.space ? ' ' : 0;
  size_t zeros = d.hasPrec && d.prec > nd ? d.prec - nd : 0;
  size_t len = (sign ? 1 : 0) + zeros + nd;
  if (d.zero && !d.minus && !d.hasPrec && d.hasWidth && d.width > len) {
    zeros += d.width - len;
    len = d.width;
  }
  if (!d.minus) Pad(out, len, d);
  if (sign) out.push_back(sign);
  out.append(zeros, '0');
  out.append(digits, nd);
  if (d.minus) Pad(out, len, d);
}

// "string=x", "int=1", "error=x" or "<nil>", as Go writes a faulty operand.
void AppendTyped(std::string& out, const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::kText:
      out.append("string=").append(a.text());
      return;
    case Arg::Kind::kInt:
      out.append("int=");
      AppendDecimal(out, a.integer());
      return;
    case Arg::Kind::kError:
      out.append("error=").append(a.text());
      return;
    case Arg::Kind::kNilError:
      out.append("<nil>");
      return;
  }
}

void AppendBadVerb(std::string& out, std::string_view verb, const Arg& a) {
  out.append("%!").append(verb).push_back('(');
  AppendTyped(out, a);
  out.push_back(')');
}

void AppendArg(std::string& out, std::string_view verb, const Directive& d,
               const Arg& a) {
  using K = Arg::Kind;
  if (verb == "v") {
    switch (a.kind()) {
      case K::kText:
      case K::kError:
        return AppendText(out, a.text(), d);
      case K::kInt:
        return AppendInt(out, a.integer(), d);
      case K::kNilError:
        return AppendText(out, "<nil>", d);
    }
  }
  if (verb == "s" && (a.kind() == K::kText || a.kind() == K::kError)) {
    return AppendText(out, a.text(), d);
  }
  if (verb == "d" && a.kind() == K::kInt) return AppendInt(out, a.integer(), d);
  AppendBadVerb(out, verb, a);
}

// Reads a decimal number at format[*i]; false when there is none.
bool ParseNum(std::string_view format, size_t* i, size_t* num) {
  size_t start = *i, v = 0;
  while (*i < format.size() && format[*i] >= '0' && format[*i] <= '9') {
    if (v <= kMaxNum) v = v * 10 + static_cast<size_t>(format[*i] - '0');
    ++*i;
  }
  *num = v;
  return *i > start;
}

}  // namespace

std::string_view LevelName(Level level) { return Info(level).name; }
std::string_view LevelText(Level level) { return Info(level).text; }
int LevelColour(Level level) { return Info(level).colour; }

bool NeedsQuoting(std::string_view value) {
  for (char c : value) {
    if (!kBare[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

char* WriteValue(char* p, std::string_view value) {
  if (!NeedsQuoting(value)) {
    std::memcpy(p, value.data(), value.size());
    return p + value.size();
  }
  return WriteQuoted(p, value);
}

namespace {

// Writes value escaped as inside a quoted value, without the quotes. With
// asciiOnly, returns nullptr at the first byte of 0x80 or more instead.
char* WriteEscaped(char* p, std::string_view value, bool asciiOnly) {
  const char* s = value.data();
  const size_t n = value.size();
  size_t i = 0;
  while (i < n) {
    // Find the run of bytes copied as they are before copying it, so that
    // the loads do not wait on stores to the output.
    size_t start = i;
    i = CopyableRun(s, n, i);
    std::memcpy(p, s + start, i - start);
    p += i - start;
    if (i == n) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      char e = EscapeLetter(c);
      if (e) {
        *p++ = '\\';
        *p++ = e;
      } else {
        p = WriteHexEscape(p, 'x', c, 2);
      }
      continue;
    }
    if (asciiOnly) return nullptr;
    int32_t cp;
    size_t len = Decode(value.substr(i), &cp);
    if (cp < 0) {
      p = WriteHexEscape(p, 'x', c, 2);
    } else if (IsPrint(cp)) {
      std::memcpy(p, s + i, len);
      p += len;
    } else if (cp < 0x10000) {
      p = WriteHexEscape(p, 'u', static_cast<uint32_t>(cp), 4);
    } else {
      p = WriteHexEscape(p, 'U', static_cast<uint32_t>(cp), 8);
    }
    i += len;
  }
  return p;
}

}  // namespace

char* WriteQuoted(char* p, std::string_view value) {
  *p++ = '"';
  p = WriteEscaped(p, value, false);
  *p++ = '"';
  return p;
}

size_t FormattedValueMax(std::string_view format,
                         std::initializer_list<Arg> args) {
  size_t n = format.size();
  for (const Arg& a : args)
    n += a.kind() == Arg::Kind::kInt ? 20 : a.text().size();
  return ValueMax(n);
}

char* WriteFormattedValue(char* p, std::string_view format,
                          std::initializer_list<Arg> args) {
  // Written as a quoted value; when every piece turns out bare, the opening
  // quote is taken back. Pieces are ASCII only, so escaping them one by one
  // is escaping the whole message: no UTF-8 sequence spans two pieces.
  char* const start = p;
  *p++ = '"';
  bool bare = true;
  auto piece = [&](std::string_view text) {
    if (bare && NeedsQuoting(text)) bare = false;
    p = WriteEscaped(p, text, true);
    return p != nullptr;
  };
  const Arg* next = args.begin();
  const Arg* end = args.end();
  const size_t n = format.size();
  for (size_t i = 0; i < n;) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      if (!piece(format.substr(i))) return nullptr;
      break;
    }
    if (!piece(format.substr(i, pct - i)) || pct + 1 == n) return nullptr;
    char verb = format[pct + 1];
    i = pct + 2;
    if (verb == '%') {
      if (!piece("%")) return nullptr;
      continue;
    }
    if (next == end) return nullptr;
    const Arg& a = *next++;
    if ((verb == 's' || verb == 'v') &&
        (a.kind() == Arg::Kind::kText || a.kind() == Arg::Kind::kError)) {
      if (!piece(a.text())) return nullptr;
    } else if ((verb == 'd' || verb == 'v') && a.kind() == Arg::Kind::kInt) {
      char digits[24];
      auto r = std::to_chars(digits, digits + sizeof digits, a.integer());
      if (!piece(std::string_view(digits, static_cast<size_t>(r.ptr - digits))))
        return nullptr;
    } else {
      return nullptr;
    }
  }
  if (next != end) return nullptr;
  if (bare) {
    size_t len = static_cast<size_t>(p - start - 1);
    std::memmove(start, start + 1, len);
    return start + len;
  }
  *p++ = '"';
  return p;
}

void AppendValue(std::string& out, std::string_view value) {
  size_t old = out.size();
  out.resize(old + ValueMax(value.size()));
  out.resize(
      static_cast<size_t>(WriteValue(out.data() + old, value) - out.data()));
}

void AppendQuoted(std::string& out, std::string_view value) {
  size_t old = out.size();
  out.resize(old + ValueMax(value.size()));
  out.resize(
      static_cast<size_t>(WriteQuoted(out.data() + old, value) - out.data()));
}

std::optional<std::string> ParseValue(std::string_view text) {
  if (text.empty() || text[0] != '"') {
    if (NeedsQuoting(text)) return std::nullopt;
    return std::string(text);
  }
  if (text.size() < 2 || text.back() != '"') return std::nullopt;
  std::string_view in = text.substr(1, text.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == in.size()) return std::nullopt;
    int digits = 0;
    switch (in[i]) {
      case '"':
        out.push_back('"');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return std::nullopt;
    }
    if (in.size() - i - 1 < static_cast<size_t>(digits)) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      int h = HexDigit(in[++i]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    if (digits == 2) {
      out.push_back(static_cast<char>(v));
      continue;
    }
    auto cp = static_cast<utf8proc_int32_t>(v);
    if (v > 0x10ffff || !utf8proc_codepoint_valid(cp)) return std::nullopt;
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

size_t CharCount(std::string_view s) {
  size_t chars = 0, i = 0;
  // Runs of ASCII, eight bytes at a time.
  for (; i + 8 <= s.size() && !(Load8(s.data() + i) & kHighs); i += 8)
    chars += 8;
  for (; i < s.size(); ++chars) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      int32_t cp;
      i += Decode(s.substr(i), &cp);
    }
  }
  return chars;
}

char* WritePadded(char* p, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::memcpy(p, message.data(), message.size());
  p += message.size();
  size_t chars = CharCount(message);
  if (chars < kMessageWidth) {
    std::memset(p, ' ', kMessageWidth - chars);
    p += kMessageWidth - chars;
  }
  return p;
}

void AppendPadded(std::string& out, std::string_view message) {
  size_t old = out.size();
  out.resize(old + PaddedMax(message.size()));
  out.resize(
      static_cast<size_t>(WritePadded(out.data() + old, message) - out.data()));
}

void AppendTimestamp(std::string& out, const std::tm& local) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec);
  long off = local.tm_gmtoff;
  if (off / 60 == 0) {
    out.push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600,
                 off % 3600 / 60);
}

void AppendFormatted(std::string& out, std::string_view format,
                     std::initializer_list<Arg> args) {
  const Arg* next = args.begin();
  const Arg* end = args.end();
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;

    // The common case first: a bare %s, %d or %v that fits its argument.
    if (i < n && next != end) {
      char v = format[i];
      if ((v == 's' || v == 'v') && next->kind() == Arg::Kind::kText) {
        out.append((next++)->text());
        ++i;
        continue;
      }
      if ((v == 'd' || v == 'v') && next->kind() == Arg::Kind::kInt) {
        AppendDecimal(out, (next++)->integer());
        ++i;
        continue;
      }
    }

    Directive d;
    for (bool flags = true; flags && i < n;) {
      switch (format[i]) {
        case '-':
          d.minus = true;
          d.zero = false;
          break;
        case '+':
          d.plus = true;
          break;
        case ' ':
          d.space = true;
          break;
        case '0':
          d.zero = !d.minus;
          break;
        case '#':
          break;
        default:
          flags = false;
          continue;
      }
      ++i;
    }
    d.hasWidth = ParseNum(format, &i, &d.width);
    if (d.width > kMaxNum) {
      out.append("%!(BADWIDTH)");
      d.hasWidth = false;
    }
    if (i < n && format[i] == '.') {
      ++i;
      d.hasPrec = true;
      ParseNum(format, &i, &d.prec);
      if (d.prec > kMaxNum) {
        out.append("%!(BADPREC)");
        d.hasPrec = false;
      }
    }
    if (i >= n) {
      out.append("%!(NOVERB)");
      break;
    }
    int32_t cp;
    size_t len = Decode(format.substr(i), &cp);
    std::string_view verb = format.substr(i, len);
    i += len;
    if (verb == "%") {
      out.push_back('%');  // absorbs no argument, ignores width
      continue;
    }
    if (next == end) {
      out.append("%!").append(verb).append("(MISSING)");
      continue;
    }
    AppendArg(out, verb, d, *next++);
  }
  if (next != end) {
    out.append("%!(EXTRA ");
    for (const Arg* a = next; a != end; ++a) {
      if (a != next) out.append(", ");
      AppendTyped(out, *a);
    }
    out.push_back(')');
  }
}

}  // namespace scribbet::logger
