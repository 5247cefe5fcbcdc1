/*
 * Turns a Range header into byte ranges and builds the framing of a multipart answer. ParseRange
 * yields ranges that lie within the file and hold at least one byte, which ContentRange relies on
 * to work out the last position. For a multipart body, one boundary goes to PartHeader before each
 * part and to MultipartTrailer at the end. MultipartLength calls the same two functions, so its
 * count matches what they write when the arguments are the same.
 */
#include "backend/platform/fileserver/range.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <limits>

#include "backend/platform/base/text/ascii.h"
#include "backend/platform/base/text/trim.h"

namespace scribbet::fileserver {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A non-empty run of decimal digits, saturating at the largest int64.
bool ParseCount(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // The test comes before the multiplication so that v never overflows. With v at
    // 922337203685477580, a 7 gives exactly kMax and an 8 saturates. Once at kMax it stays there,
    // but later characters are still checked.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  out = v;
  return true;
}

bool HasBytesUnit(std::string_view s) {
  constexpr std::string_view kUnit = "bytes=";
  return s.size() >= kUnit.size() &&
         base::text::EqualFold(s.substr(0, kUnit.size()), kUnit);
}

base::Error Invalid() {
  return base::Error(base::ErrorKind::kInvalid, std::string(kInvalidRange));
}

}  // namespace

std::string ByteRange::ContentRange(int64_t size) const {
  // The last position is inclusive: {90, 10} gives 90-99. A length of 0 would put it before start.
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
}

base::Result<std::vector<ByteRange>> ParseRange(std::string_view header,
                                                int64_t size) {
  if (header.empty()) return std::vector<ByteRange>{};
  if (!HasBytesUnit(header)) return Invalid();
  std::string_view rest = header.substr(6);
  std::vector<ByteRange> ranges;
  // noOverlap records that a range selected nothing, any that the list held an item at all. After
  // the loop they separate kOutOfRange from kInvalid.
  bool noOverlap = false;
  bool any = false;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = base::text::TrimBlanks(rest.substr(0, comma));
    if (!item.empty()) {
      any = true;
      // The first dash splits the item, so "1--5" leaves "-5" as its second half, which ParseCount
      // rejects.
      size_t dash = item.find('-');
      if (dash == std::string_view::npos) return Invalid();
      std::string_view first = base::text::TrimBlanks(item.substr(0, dash));
      std::string_view last = base::text::TrimBlanks(item.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last n bytes.
        int64_t n = 0;
        if (!ParseCount(last, n)) return Invalid();
        // A suffix longer than the file means all of it: 200 of 100 bytes gives {0, 100}. In an
        // empty file n becomes 0 and selects nothing.
        if (n > size) n = size;
        if (n == 0) {
          // Zero bytes at the end of anything select nothing.
          noOverlap = true;
        } else {
          ranges.push_back({size - n, n});
        }
      } else {
        int64_t start = 0;
        if (!ParseCount(first, start)) return Invalid();
        if (start >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          ranges.push_back({start, size - start});
        } else {
          int64_t end = 0;
          if (!ParseCount(last, end) || start > end) {
            return Invalid();
          }
          // Clamped before the length is computed, since with end at kMax and start at 0 the + 1
          // would overflow. "95-200" of 100 bytes ends at 99 and gives {95, 5}.
          if (end >= size) end = size - 1;
          ranges.push_back({start, end - start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!any) return Invalid();
  if (ranges.empty() && noOverlap)
    return base::Error(base::ErrorKind::kOutOfRange, std::string(kNoOverlap));
  return ranges;
}

int64_t SumRanges(const std::vector<ByteRange>& ranges) {
  int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    // Compares with the room left, because adding first could overflow.
    sum = r.length > kMax - sum ? kMax : sum + r.length;
  }
  return sum;
}

std::string RandomBoundary() {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted or return fewer bytes than asked, so each round goes on from
    // got. The fallback below also keeps the bytes already filled.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // No kernel randomness: a boundary need only be unlikely in the data.
    // Each call takes its own steps of one shared sequence, mixed with the
    // clock (splitmix64), so that no two calls share a boundary.
    static std::atomic<uint64_t> sequence{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u +
                 static_cast<uint64_t>(now.tv_nsec);
    for (; got < sizeof bytes; ++got) {
      // fetch_add hands out a different number for each byte, across threads too. No other data is
      // ordered by it, so relaxed is enough.
      uint64_t z = x + sequence.fetch_add(1, std::memory_order_relaxed) *
                           0x9e3779b97f4a7c15u;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
      bytes[got] = static_cast<unsigned char>(z ^ (z >> 31));
    }
  }
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes)
    fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

std::string PartHeader(std::string_view boundary, bool first,
                       const ByteRange& r, std::string_view contentType,
                       int64_t size) {
  // The line break before a later delimiter ends the data of the previous part; the first part has
  // none before it.
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                     first ? "" : "\r\n", boundary, r.ContentRange(size),
                     contentType);
}

std::string MultipartTrailer(std::string_view boundary) {
  // With a boundary of 60 digits this is 4 + 60 + 4 = 68 bytes.
  return fmt::format("\r\n--{}--\r\n", boundary);
}

int64_t MultipartLength(std::string_view boundary,
                        const std::vector<ByteRange>& ranges,
                        std::string_view contentType, int64_t size) {
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    total += static_cast<int64_t>(
        PartHeader(boundary, i == 0, ranges[i], contentType, size).size());
    total += ranges[i].length;
  }
  return total + static_cast<int64_t>(MultipartTrailer(boundary).size());
}

}  // namespace scribbet::fileserver
