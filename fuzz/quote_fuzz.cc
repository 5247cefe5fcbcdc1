// The quoting of text in messages and log lines, checked against its rule
// one unit at a time: walking the quoted form and the input side by side,
// every character that stands as itself is printable and is the input's next
// character, every escape stands for exactly the input bytes the rule
// escapes that way, and nothing is left over. The UTF-8 decoder agrees with
// utf8proc's and with the definition of UTF-8.

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "backend/platform/base/text/quote.h"
#include "backend/platform/base/text/utf8.h"
#include "backend/testing/printable.h"
#include "fuzz/check.h"

namespace text = scribbet::base::text;
using scribbet::fuzz::AsText;
using scribbet::fuzz::DecodeUtf8;
using scribbet::fuzz::EncodeUtf8;
using scribbet::fuzz::IsScalarValue;
using scribbet::test::PrintableByCategory;

namespace {

// The control that the escape letter e stands for, or 0.
char Control(char e) {
  switch (e) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return 0;
  }
}

bool HasLetterEscape(unsigned char c) {
  for (char e : std::string_view("abfnrtv"))
    if (static_cast<unsigned char>(Control(e)) == c) return true;
  return false;
}

// The value of the lower-case hexadecimal digits s[at, at + n).
std::optional<uint32_t> Hex(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    const char c = s[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// Checks that body is in escaped for quotes made of quote.
void CheckEscaped(std::string_view in, std::string_view body, char quote) {
  size_t i = 0;
  for (size_t j = 0; j < body.size();) {
    FUZZ_CHECK(i < in.size());
    char32_t next;
    const size_t nextSize = DecodeUtf8(in.substr(i), &next);
    const auto byte = static_cast<unsigned char>(in[i]);
    const bool valid = byte < 0x80 || nextSize > 1;
    if (body[j] != '\\') {
      // A character standing as itself: printable, not the quote, and the
      // input's next character, byte for byte.
      FUZZ_CHECK(valid && PrintableByCategory(next) &&
                 next != static_cast<char32_t>(quote));
      FUZZ_CHECK(body.substr(j, nextSize) == in.substr(i, nextSize));
      i += nextSize;
      j += nextSize;
      continue;
    }
    FUZZ_CHECK(j + 1 < body.size());
    const char e = body[j + 1];
    if (e == quote || e == '\\') {
      FUZZ_CHECK(byte == static_cast<unsigned char>(e));
      i += 1;
      j += 2;
    } else if (char c = Control(e)) {
      FUZZ_CHECK(byte == static_cast<unsigned char>(c));
      i += 1;
      j += 2;
    } else if (e == 'x') {
      // One byte: an ASCII control without a letter, DEL, or a byte that
      // begins no character.
      const auto v = Hex(body, j + 2, 2);
      FUZZ_CHECK(v && *v == byte);
      FUZZ_CHECK((byte < 0x20 && !HasLetterEscape(byte)) || byte == 0x7F ||
                 !valid);
      i += 1;
      j += 4;
    } else if (e == 'u' || e == 'U') {
      // A code point past ASCII that is not printable, in four digits when
      // they suffice, else eight.
      const size_t digits = e == 'u' ? 4 : 8;
      const auto v = Hex(body, j + 2, digits);
      FUZZ_CHECK(v && valid && *v == next && next >= 0x80 &&
                 !PrintableByCategory(next));
      FUZZ_CHECK((e == 'u') == (next < 0x10000));
      i += nextSize;
      j += 2 + digits;
    } else {
      FUZZ_CHECK(false && "unknown escape");
    }
  }
  FUZZ_CHECK(i == in.size());
}

void CheckDecoder(std::string_view s) {
  const text::Rune got = text::DecodeRune(s);
  if (s.empty()) {
    FUZZ_CHECK(got.size == 0 && !got.valid);
    return;
  }
  char32_t want;
  const size_t wantSize = DecodeUtf8(s, &want);
  const bool wantValid =
      static_cast<unsigned char>(s[0]) < 0x80 || wantSize > 1;
  FUZZ_CHECK(got.size == wantSize && got.value == want &&
             got.valid == wantValid);

  utf8proc_int32_t cp;
  const auto n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                       static_cast<utf8proc_ssize_t>(s.size()), &cp);
  FUZZ_CHECK(got.valid == (n > 0));
  if (n > 0)
    FUZZ_CHECK(got.size == static_cast<size_t>(n) &&
               got.value == static_cast<char32_t>(cp));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = AsText(data, size);
  CheckDecoder(s);

  const std::string q = text::Quote(s);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  CheckEscaped(s, std::string_view(q).substr(1, q.size() - 2), '"');

  // Within the bound it promises, and the same as appending.
  for (char quote : {'"', '\''}) {
    std::unique_ptr<char[]> buf(new char[text::EscapedMax(s.size())]);
    const char* end = text::WriteEscaped(buf.get(), s, quote);
    std::string appended;
    text::AppendEscaped(appended, s, quote);
    FUZZ_CHECK(std::string_view(buf.get(), static_cast<size_t>(
                                               end - buf.get())) == appended);
    CheckEscaped(s, appended, quote);
  }

  if (size >= 4) {
    char32_t r;
    std::memcpy(&r, data, sizeof r);
    const std::string qr = text::QuoteRune(r);
    FUZZ_CHECK(qr.size() >= 3 && qr.front() == '\'' && qr.back() == '\'');
    CheckEscaped(EncodeUtf8(IsScalarValue(r) ? r : 0xFFFD),
                 std::string_view(qr).substr(1, qr.size() - 2), '\'');
  }
  return 0;
}
