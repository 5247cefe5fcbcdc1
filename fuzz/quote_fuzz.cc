// The command line's quoting of text in messages: the quoted form holds only
// printable UTF-8, and undoing its escapes gives back the original bytes.
// DecodeRune agrees with an independent decoder.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "backend/platform/cli/quote.h"
#include "fuzz/check.h"

namespace cli = scribbet::cli;
using scribbet::fuzz::AsText;
using scribbet::fuzz::DecodeUtf8;

namespace {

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

std::optional<unsigned> Hex(std::string_view s, size_t at, size_t digits) {
  if (at + digits > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = at; i < at + digits; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

// Undoes the escapes of a quoted body (quotes already removed).
std::optional<std::string> Unescape(std::string_view s, char quote) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == quote) return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[i + 1];
    i += 2;
    char simple = 0;
    switch (e) {
      case 'a':
        simple = '\a';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'v':
        simple = '\v';
        break;
      case '\\':
      case '"':
      case '\'':
        simple = e;
        break;
    }
    if (simple) {
      out += simple;
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) return std::nullopt;
    auto v = Hex(s, i, digits);
    if (!v) return std::nullopt;
    i += digits;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      AppendUtf8(out, *v);
    }
  }
  return out;
}

void CheckPrintableUtf8(std::string_view q) {
  for (size_t i = 0; i < q.size();) {
    char32_t r;
    size_t n = DecodeUtf8(q.substr(i), &r);
    FUZZ_CHECK(!(n == 1 && r == 0xFFFD));
    FUZZ_CHECK(r >= 0x20 && r != 0x7F && !(r >= 0x80 && r < 0xA0));
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = AsText(data, size);

  if (!s.empty()) {
    char32_t want;
    size_t wantSize = DecodeUtf8(s, &want);
    cli::Decoded got = cli::DecodeRune(s);
    FUZZ_CHECK(got.size == wantSize && got.rune == want);
  }

  std::string q = cli::Quote(s);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  CheckPrintableUtf8(q);
  auto back = Unescape(std::string_view(q).substr(1, q.size() - 2), '"');
  FUZZ_CHECK(back.has_value() && *back == s);

  if (size >= 4) {
    char32_t r;
    std::memcpy(&r, data, sizeof r);
    std::string qr = cli::QuoteRune(r);
    FUZZ_CHECK(qr.size() >= 3 && qr.front() == '\'' && qr.back() == '\'');
    CheckPrintableUtf8(qr);
    auto one = Unescape(std::string_view(qr).substr(1, qr.size() - 2), '\'');
    FUZZ_CHECK(one.has_value());
    bool scalar = r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
    std::string want;
    AppendUtf8(want, scalar ? r : 0xFFFD);
    FUZZ_CHECK(*one == want);
  }
  return 0;
}
