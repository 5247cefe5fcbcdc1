/*
 * Builds the JSON answers by appending straight to a string, with no tree in between. Strings pass
 * through the store's JSON escaping, numbers through AppendDigits. A search answer is made of
 * pieces that must come in order: the head leaves the results array and the outer object open,
 * each result adds its own comma unless it is the first, and the tail closes both.
 */
#include "backend/internal/files/render.h"

#include <ctime>

#include "backend/internal/store/json.h"

namespace scribbet::files {

namespace {

// Collects digits lowest first in buf, then writes them backwards. Zeros pad to width, which must
// not exceed buf; the sign is not counted, so -5 at width 2 gives "-05".
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool negative = v < 0;
  // Negated as unsigned, because the lowest int64_t has no positive counterpart and negating it
  // directly would overflow.
  uint64_t u =
      negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) buf[n++] = '0';
  if (negative) out += '-';
  while (n > 0) out += buf[--n];
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  store::AppendJSONString(out, s);
  out += '"';
}

}  // namespace

void AppendTime(std::string& out, int64_t nanos) {
  int64_t secs = nanos / 1'000'000'000;
  int64_t rest = nanos % 1'000'000'000;
  // Division cuts toward zero, so times before 1970 leave a negative rest. For -1 ns, secs 0 and
  // rest -1 become -1 and 999,999,999, giving "1969-12-31T23:59:59.999Z".
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  AppendDigits(out, int64_t{tm.tm_year} + 1900, 4);
  out += '-';
  AppendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  AppendDigits(out, tm.tm_mday, 2);
  out += 'T';
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
  out += '.';
  // Width 3 keeps the leading zeros: a rest of 5,000,000 ns is written "005".
  AppendDigits(out, rest / 1'000'000, 3);
  out += 'Z';
}

std::string ListingJSON(const Listing& listing) {
  std::string out;
  // Only a guess to save regrowth; longer names still fit.
  out.reserve(32 + listing.files.size() * 96);
  out += "{\"files\":[";
  bool first = true;
  for (const Entry& e : listing.files) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    AppendString(out, e.name);
    out += ",\"size\":";
    AppendDigits(out, e.stat.size, 1);
    out += ",\"modified\":\"";
    AppendTime(out, e.stat.mtime);
    out += "\",\"document\":";
    out += e.document ? "true" : "false";
    out += '}';
  }
  out += "],\"truncated\":";
  out += listing.truncated ? "true" : "false";
  out += "}\n";
  return out;
}

void AppendSearchHead(std::string& out, std::string_view query) {
  out += "{\"query\":";
  AppendString(out, query);
  out += ",\"results\":[";
}

// A document found by its name alone gets an empty "matches" array.
void AppendFound(std::string& out, const Found& f, bool first) {
  if (!first) out += ',';
  out += "{\"name\":";
  AppendString(out, f.name);
  out += ",\"inName\":";
  out += f.inName ? "true" : "false";
  out += ",\"matches\":[";
  bool firstLine = true;
  for (const LineMatch& m : f.matches) {
    if (!firstLine) out += ',';
    firstLine = false;
    out += "{\"line\":";
    AppendDigits(out, m.line, 1);
    out += ",\"text\":";
    AppendString(out, m.text);
    out += ",\"hits\":[";
    for (size_t h = 0; h < m.hits.size(); ++h) {
      if (h != 0) out += ',';
      out += '[';
      AppendDigits(out, static_cast<int64_t>(m.hits[h].start), 1);
      out += ',';
      AppendDigits(out, static_cast<int64_t>(m.hits[h].end), 1);
      out += ']';
    }
    out += "]}";
  }
  out += "]}";
}

void AppendSearchTail(std::string& out, bool truncated) {
  out += "],\"truncated\":";
  out += truncated ? "true" : "false";
  out += "}\n";
}

std::string SearchJSON(std::string_view query, const SearchResult& result) {
  std::string out;
  AppendSearchHead(out, query);
  bool first = true;
  for (const Found& f : result.results) {
    AppendFound(out, f, first);
    first = false;
  }
  AppendSearchTail(out, result.truncated);
  return out;
}

}  // namespace scribbet::files
