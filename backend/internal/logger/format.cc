/*
 * Expands a printf-like format in one pass from left to right. AppendFormatted copies the text
 * between placeholders, ParseDirective reads flags, width and precision, and AppendArg picks the
 * writer by verb and argument kind. A single cursor into the format is handed down by pointer, so
 * each step starts where the one before stopped. Faults go into the output at the point where they
 * are found, and formatting carries on.
 */
#include "backend/internal/logger/format.h"

#include <charconv>
#include <cstdint>

#include "backend/platform/base/text/utf8.h"

namespace scribbet::logger {
namespace {

// hasWidth and hasPrec are kept apart from the numbers because a precision of 0 differs from none:
// it cuts text to nothing and prints no digits for 0.
struct Directive {
  bool minus = false, plus = false, space = false, zero = false;
  bool hasWidth = false, hasPrec = false;
  size_t width = 0, prec = 0;
};

// The largest width or precision taken.
constexpr size_t kMaxNum = 1000000;

void AppendDecimal(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Counts in characters for text, so have must not be a byte count there. The comparison also keeps
// the unsigned subtraction from wrapping.
void Pad(std::string& out, size_t have, const Directive& d) {
  if (d.hasWidth && d.width > have) out.append(d.width - have, ' ');
}

void AppendText(std::string& out, std::string_view s, const Directive& d) {
  if (d.hasPrec) {
    size_t i = 0;
    // Steps by whole characters, so a cut never splits one: "héllo" at precision 2 keeps 3 bytes.
    for (size_t chars = 0; i < s.size() && chars < d.prec; ++chars)
      i += base::text::DecodeRune(s.substr(i)).size;
    s = s.substr(0, i);
  }
  if (!d.hasWidth) {
    out.append(s);
    return;
  }
  const size_t chars = base::text::RuneCount(s);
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
  // Zero at precision 0 leaves nd at 0, so no digit is written.
  if (!(d.hasPrec && d.prec == 0 && mag == 0)) {
    auto r = std::to_chars(digits, digits + sizeof digits, mag);
    nd = static_cast<size_t>(r.ptr - digits);
  }
  char sign = v < 0 ? '-' : d.plus ? '+' : d.space ? ' ' : 0;
  // Precision sets a minimum of digits: 7 at precision 3 gets two zeros and prints 007.
  size_t zeros = d.hasPrec && d.prec > nd ? d.prec - nd : 0;
  size_t len = (sign ? 1 : 0) + zeros + nd;
  // Zero padding is turned into extra digits, which puts it after the sign. For -3 with %05d, len
  // is 2, so three zeros are added and -0003 results; len then equals the width and Pad adds
  // nothing.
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

// "string=x", "int=1", "error=x" or "<nil>": an argument shown in a fault.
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

// The verb rules: which argument each verb takes, and how it is written.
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
  // A nil error fits %v but not %s; it falls through to the fault below and shows as %!s(<nil>).
  if (verb == "s" && (a.kind() == K::kText || a.kind() == K::kError)) {
    return AppendText(out, a.text(), d);
  }
  if (verb == "d" && a.kind() == K::kInt) return AppendInt(out, a.integer(), d);
  out.append("%!").append(verb).push_back('(');
  AppendTyped(out, a);
  out.push_back(')');
}

// Reads a decimal number at format[*i]; false when there is none. Digits
// past the limit are read but no longer counted.
bool ParseNum(std::string_view format, size_t* i, size_t* num) {
  size_t start = *i, v = 0;
  while (*i < format.size() && format[*i] >= '0' && format[*i] <= '9') {
    // Stops counting once v is past the limit, which rules out overflow with any number of digits
    // and still leaves v above kMaxNum for the caller to refuse.
    if (v <= kMaxNum) v = v * 10 + static_cast<size_t>(format[*i] - '0');
    ++*i;
  }
  *num = v;
  return *i > start;
}

// Reads the flags, width and precision of the placeholder at format[*i],
// writing a fault about them to out.
Directive ParseDirective(std::string& out, std::string_view format, size_t* i) {
  Directive d;
  const size_t n = format.size();
  for (bool flags = true; flags && *i < n;) {
    switch (format[*i]) {
      case '-':
        d.minus = true;
        // "-" wins over "0" in either order: it clears zero here, and a later "0" is not taken up.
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
        // Skips the increment, so the character that ended the flags stays for the width,
        // precision or verb.
        continue;
    }
    ++*i;
  }
  d.hasWidth = ParseNum(format, i, &d.width);
  if (d.width > kMaxNum) {
    out.append("%!(BADWIDTH)");
    d.hasWidth = false;
  }
  if (*i < n && format[*i] == '.') {
    ++*i;
    d.hasPrec = true;
    // The result is not needed: a "." without digits leaves prec at 0, so "%.s" writes no text.
    ParseNum(format, i, &d.prec);
    if (d.prec > kMaxNum) {
      out.append("%!(BADPREC)");
      d.hasPrec = false;
    }
  }
  return d;
}

}  // namespace

void AppendFormatted(std::string& out, std::string_view format,
                     std::initializer_list<Arg> args) {
  const Arg* next = args.begin();
  const Arg* end = args.end();
  const size_t n = format.size();
  for (size_t i = 0; i < n;) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    const Directive d = ParseDirective(out, format, &i);
    if (i >= n) {
      out.append("%!(NOVERB)");
      break;
    }
    // Takes a whole character as the verb, so that a fault shows é and not its first byte. The
    // check above ensures there is something left to decode.
    const std::string_view verb =
        format.substr(i, base::text::DecodeRune(format.substr(i)).size);
    i += verb.size();
    if (verb == "%") {
      out.push_back('%');
      continue;
    }
    if (next == end) {
      out.append("%!").append(verb).append("(MISSING)");
      continue;
    }
    // The argument is used up even if the verb does not fit it, so one fault does not shift the
    // arguments that follow.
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
