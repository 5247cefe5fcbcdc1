/*
 * Turns Unix seconds into HTTP date text and back, and decides from a request's conditional
 * headers whether to serve, answer 304 or answer 412. Dates are read by a small consuming scanner,
 * one attempt for each form, and end as seconds through a day-count formula. Each header check
 * boils its header down to a three-way result in which "none" passes the decision on, and
 * EvaluateConditions chains these checks in a fixed order. Nothing is kept between calls.
 */
#include "backend/platform/fileserver/conditional.h"

#include <fmt/format.h>

#include <array>

#include "backend/platform/base/text/ascii.h"

namespace scribbet::fileserver {

namespace {

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{
    "Sunday",   "Monday", "Tuesday", "Wednesday",
    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr",
                                                   "May", "Jun", "Jul", "Aug",
                                                   "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years run from March here, so a leap day falls at the very end: 1970-01-01 counts as month 10
  // of 1969.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to land in the era below.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // (153 * k + 2) / 5 is the number of days before month k counted from March: 0 for March, 31 for
  // April, 61 for May.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 is the day count from 0000-03-01 to 1970-01-01, so
  // the epoch gives 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, going through the same March-based eras.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399; without the final term it would be 400, outside the era.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the year before, so they get their year back here.
  y = yoe + era * 400 + (m <= 2);
}

// Rounds down where "/" rounds toward zero: FloorDiv(-1, 86400) is -1, not 0. b must not be 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

bool LeapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, as it indexes the table unchecked.
int DaysInMonth(int64_t y, int m) {
  constexpr int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDaysIn[m - 1];
}

// A cursor over the date text; each step consumes on success.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Done() const { return s_.empty(); }

  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly n digits.
  bool Num(size_t n, int64_t& out) {
    // Checked first so that the loop stays inside the text. out is written only once all n digits
    // are read.
    if (s_.size() < n) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  // One of names, compared case-insensitively; its index.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    for (size_t i = 0; i < N; ++i) {
      std::string_view n = names[i];
      if (s_.size() < n.size()) continue;
      if (base::text::EqualFold(s_.substr(0, n.size()), n)) {
        s_.remove_prefix(n.size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // "HH:MM:SS".
  bool Clock(int64_t& h, int64_t& m, int64_t& s) {
    // Only the shape is checked here; Assemble rejects hours, minutes and seconds out of range.
    return Num(2, h) && Lit(":") && Num(2, m) && Lit(":") && Num(2, s);
  }

 private:
  std::string_view s_;
};

// Applies the range checks that the scanner leaves open. The month is not among them: callers pass
// a table index plus one.
std::optional<int64_t> Assemble(int64_t year, int month, int64_t day, int64_t h,
                                int64_t m, int64_t s) {
  if (day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  // A leap second (":60") is refused. No lower bounds are needed, since Num yields no negative
  // numbers.
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  return DaysFromCivil(year, month, day) * 86400 + h * 3600 + m * 60 + s;
}

std::optional<int64_t> ParseIMF(std::string_view text) {
  Scanner sc(text);
  int wd = 0, mon = 0;
  int64_t day = 0, year = 0, h = 0, m = 0, s = 0;
  // The && chain consumes the fields left to right and stops at the first mismatch. The weekday
  // need only be a known name; it is not compared with the date.
  if (sc.Name(kDays, wd) && sc.Lit(", ") && sc.Num(2, day) && sc.Lit(" ") &&
      sc.Name(kMonths, mon) && sc.Lit(" ") && sc.Num(4, year) && sc.Lit(" ") &&
      sc.Clock(h, m, s) && sc.Lit(" GMT") && sc.Done()) {
    return Assemble(year, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

std::optional<int64_t> ParseRFC850(std::string_view text) {
  Scanner sc(text);
  int wd = 0, mon = 0;
  int64_t day = 0, yy = 0, h = 0, m = 0, s = 0;
  if (sc.Name(kLongDays, wd) && sc.Lit(", ") && sc.Num(2, day) && sc.Lit("-") &&
      sc.Name(kMonths, mon) && sc.Lit("-") && sc.Num(2, yy) && sc.Lit(" ") &&
      sc.Clock(h, m, s) && sc.Lit(" GMT") && sc.Done()) {
    // Two-digit years 69 to 99 mean 1969 to 1999, and 00 to 68 mean 2000 to 2068.
    return Assemble(yy >= 69 ? 1900 + yy : 2000 + yy, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

std::optional<int64_t> ParseAsctime(std::string_view text) {
  Scanner sc(text);
  int wd = 0, mon = 0;
  int64_t day = 0, year = 0, h = 0, m = 0, s = 0;
  if (!(sc.Name(kDays, wd) && sc.Lit(" ") && sc.Name(kMonths, mon) &&
        sc.Lit(" "))) {
    return std::nullopt;
  }
  // The day is space-padded: " 6" or "16".
  if (!(sc.Lit(" ") ? sc.Num(1, day) : sc.Num(2, day))) return std::nullopt;
  if (sc.Lit(" ") && sc.Clock(h, m, s) && sc.Lit(" ") && sc.Num(4, year) &&
      sc.Done()) {
    return Assemble(year, mon + 1, day, h, m, s);
  }
  return std::nullopt;
}

// kNone means the header is absent or cannot be applied, so it has no say; the others tell whether
// its condition holds.
enum class Cond { kNone, kTrue, kFalse };

// An absent header and an empty one look alike to the callers.
std::string_view Header(const http::Headers& headers, std::string_view name) {
  return headers.Get(name).value_or(std::string_view());
}

bool IsGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

std::string_view TrimOWS(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off one entity tag ("x" or W/"x") from the front of s into *tag
// (quotes kept, "W/" dropped) and *weak; false when s does not start with a
// well-formed one.
bool ScanETag(std::string_view& s, std::string_view* tag = nullptr,
              bool* weak = nullptr) {
  // The trimming stays in s even when the scan then fails.
  s = TrimOWS(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  // A "W/" prefix guarantees two characters, so the subtraction cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return false;
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      // For W/"x", start is 2 and i is 4, so the tag is the three characters "x" with its quotes.
      if (tag) *tag = s.substr(start, i + 1 - start);
      if (weak) *weak = start == 2;
      s.remove_prefix(i + 1);
      return true;
    }
    // Spaces and control characters end the scan as malformed. A backslash is an ordinary
    // character, so it cannot escape a quote.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return false;
  }
  return false;
}

Cond CheckIfMatch(const http::Headers& h, std::string_view etag) {
  std::string_view v = Header(h, "If-Match");
  if (v.empty()) return Cond::kNone;
  return MatchesETagList(v, etag, /*strong=*/true) ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfUnmodifiedSince(const http::Headers& h,
                            std::optional<int64_t> modtime) {
  std::string_view v = Header(h, "If-Unmodified-Since");
  if (v.empty() || !modtime) return Cond::kNone;
  std::optional<int64_t> t = ParseHTTPDate(v);
  // An unreadable date is ignored rather than failing the request.
  if (!t) return Cond::kNone;
  return *modtime <= *t ? Cond::kTrue : Cond::kFalse;
}

// kFalse when a listed tag matches: "*", or the file's own tag.
Cond CheckIfNoneMatch(const http::Headers& h, std::string_view etag) {
  std::string_view v = Header(h, "If-None-Match");
  if (v.empty()) return Cond::kNone;
  return MatchesETagList(v, etag, /*strong=*/false) ? Cond::kFalse
                                                    : Cond::kTrue;
}

Cond CheckIfModifiedSince(std::string_view method, const http::Headers& h,
                          std::optional<int64_t> modtime) {
  if (!IsGetOrHead(method)) return Cond::kNone;
  std::string_view v = Header(h, "If-Modified-Since");
  if (v.empty() || !modtime) return Cond::kNone;
  std::optional<int64_t> t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  // Equal seconds count as unmodified.
  return *modtime <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(std::string_view method, const http::Headers& h,
                  std::optional<int64_t> modtime, std::string_view etag) {
  if (!IsGetOrHead(method)) return Cond::kNone;
  std::string_view v = Header(h, "If-Range");
  if (v.empty()) return Cond::kNone;
  // Scans a copy, because v is still needed whole for the date reading below.
  std::string_view probe = v, tag;
  bool weak = false;
  if (ScanETag(probe, &tag, &weak)) {
    // Only the file's own strong tag, and nothing after it, keeps the range.
    return !etag.empty() && !weak && tag == etag && TrimOWS(probe).empty()
               ? Cond::kTrue
               : Cond::kFalse;
  }
  if (!modtime) return Cond::kFalse;
  std::optional<int64_t> t = ParseHTTPDate(v);
  // Needs the exact second, not "no later than". An unreadable date gives kFalse here, which drops
  // the range and not the request.
  return t && *t == *modtime ? Cond::kTrue : Cond::kFalse;
}

}  // namespace

std::string FormatHTTPDate(int64_t unixSeconds) {
  int64_t days = FloorDiv(unixSeconds, 86400);
  // Since days was rounded down, this is 0 to 86399 even before 1970: -1 gives day -1 and second
  // 86399.
  int64_t secs = unixSeconds - days * 86400;
  int64_t y = 0, m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  // days % 7 may be as low as -6; adding 11 (4 for Thursday plus 7) keeps the index positive. Day
  // -1 gives 10 % 7 = 3, Wednesday.
  int64_t wd = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd], d,
                     kMonths[m - 1], y, secs / 3600, secs / 60 % 60, secs % 60);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  // Each form starts afresh on the whole text, so what a failed attempt consumed does not matter.
  if (auto t = ParseIMF(text)) return t;
  if (auto t = ParseRFC850(text)) return t;
  return ParseAsctime(text);
}

std::optional<int64_t> Validator(int64_t sec, int64_t nsec) {
  // 0001-01-01T00:00:00Z, the zero time of some tools.
  constexpr int64_t kZeroTime = -62135596800;
  // Only these exact instants count as no time; one nanosecond past the epoch still yields 0 as a
  // validator.
  if (nsec == 0 && (sec == 0 || sec == kZeroTime)) return std::nullopt;
  return sec;
}

Conditions EvaluateConditions(std::string_view method,
                              const http::Headers& headers,
                              std::optional<int64_t> modtime,
                              std::string_view etag) {
  Cond c = CheckIfMatch(headers, etag);
  // If-Unmodified-Since counts only without an If-Match; a matching tag settles the question.
  if (c == Cond::kNone) c = CheckIfUnmodifiedSince(headers, modtime);
  if (c == Cond::kFalse) return {Outcome::kPreconditionFailed, {}};

  switch (CheckIfNoneMatch(headers, etag)) {
    case Cond::kFalse:
      // A matching tag means "not modified" only for reads; for other methods it is a failed
      // precondition.
      return {IsGetOrHead(method) ? Outcome::kNotModified
                                  : Outcome::kPreconditionFailed,
              {}};
    case Cond::kNone:
      if (CheckIfModifiedSince(method, headers, modtime) == Cond::kFalse) {
        return {Outcome::kNotModified, {}};
      }
      break;
    // If-None-Match was sent and nothing matched, so If-Modified-Since is not consulted, even if
    // its date would give a 304.
    case Cond::kTrue:
      break;
  }

  Conditions out;
  out.range = Header(headers, "Range");
  // Only kFalse drops the range; kNone, as when no If-Range was sent, keeps it.
  if (!out.range.empty() &&
      CheckIfRange(method, headers, modtime, etag) == Cond::kFalse) {
    out.range = {};
  }
  return out;
}

bool MatchesETagList(std::string_view list, std::string_view etag,
                     bool strong) {
  // Each round consumes a comma or a whole tag, or returns, so the loop ends. Stray commas and
  // empty elements are skipped.
  for (;;) {
    list = TrimOWS(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::string_view tag;
    bool weak = false;
    if (!ScanETag(list, &tag, &weak)) return false;
    // With etag "a", a listed W/"a" matches in weak comparison but not in strong.
    if (!etag.empty() && tag == etag && !(strong && weak)) return true;
  }
}

bool NotModifiedSince(std::string_view method, const http::Headers& headers,
                      std::optional<int64_t> modtime) {
  // A missing or unreadable date gives kNone and so false, and the listing counts as changed.
  return CheckIfModifiedSince(method, headers, modtime) == Cond::kFalse;
}

}  // namespace scribbet::fileserver
