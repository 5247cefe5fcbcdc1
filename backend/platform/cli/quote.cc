/*
 * Writes text as a quoted literal for use in messages. Quote walks the string with DecodeRune,
 * which yields one code point or one bad byte at a time. Bad bytes are written in hex, and valid
 * code points go through AppendEscapedRune, which keeps or escapes them with the help of IsPrint.
 * QuoteRune puts a single character through that same step, so both follow the same escaping
 * rules.
 */
#include "backend/platform/cli/quote.h"

#include <utf8proc.h>

namespace scribbet::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bounds can be narrowed for a second byte, since some lead bytes allow only part of the usual
// range.
bool IsContinuation(unsigned char c, unsigned char lo = 0x80,
                    unsigned char hi = 0xBF) {
  return c >= lo && c <= hi;
}

// Expects a valid code point and does not check it. U+20AC, for example, takes the three-byte
// branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Writes a fixed number of digits, highest first and zero-padded: 0xA0 with four digits gives
// "00a0". Higher digits that do not fit are dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

// Excludes the surrogates D800 to DFFF and anything above 10FFFF.
bool ValidRune(char32_t r) {
  return r < 0xD800 || (r > 0xDFFF && r <= 0x10FFFF);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // Must come before the IsPrint test, because quotes and backslashes are printable and would be
  // copied unescaped. Only the quote in use is escaped, so a double quote stays as it is inside
  // single quotes.
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

// The size returned is at least 1, which callers rely on to move forward. The length tests stand
// before the reads of later bytes, so a cut-off sequence is not read past its end.
Decoded DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  constexpr Decoded kBad{kInvalidRune, 1};
  // C0 and C1 are left out because they could only start overlong forms. C3 A9 gives 3 << 6 |
  // 0x29, which is U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (s.size() < 2 || !IsContinuation(b(1))) return kBad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // E0 excludes overlong forms, ED the surrogates.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (s.size() < 3 || !IsContinuation(b(1), lo, hi) ||
        !IsContinuation(b(2))) {
      return kBad;
    }
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 |
                                  (b(2) & 0x3F)),
            3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // F0 excludes overlong forms, F4 everything above U+10FFFF.
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() < 4 || !IsContinuation(b(1), lo, hi) ||
        !IsContinuation(b(2)) || !IsContinuation(b(3))) {
      return kBad;
    }
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 |
                                  (b(2) & 0x3F) << 6 | (b(3) & 0x3F)),
            4};
  }
  // Reached by a stray continuation byte, by C0 and C1, and by F5 to FF.
  return kBad;
}

bool IsPrint(char32_t r) {
  // The space needs its own test because its category, space separator, is not listed below. That
  // omission also keeps the no-break space from counting as printable.
  if (r == U' ') return true;
  if (!ValidRune(r)) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    // Separators, controls, format characters, private use and unassigned code points end here.
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Decoded d = DecodeRune(s);
    // Both tests are needed: a genuine U+FFFD in the text decodes to the same rune but with size
    // 3, and is kept as a character.
    if (d.size == 1 && d.rune == kInvalidRune) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune, '"');
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  // Replaced before escaping, so a surrogate such as D800 is written as the printable U+FFFD and
  // not as an escape.
  if (!ValidRune(r)) r = kInvalidRune;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace scribbet::cli
