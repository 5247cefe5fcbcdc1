#pragma once

// Byte ranges of the Range request header, and the layout of a
// multipart/byteranges answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/base/error.h"

namespace scribbet::fileserver {

inline constexpr std::string_view kInvalidRange = "invalid range";
inline constexpr std::string_view kNoOverlap =
    "invalid range: failed to overlap";

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  // "bytes first-last/size".
  std::string ContentRange(int64_t size) const;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Parses a Range header value against a representation of size bytes.
// Empty text gives no ranges. The ranges keep the order asked and are never
// merged; those that start at or after the end are dropped, and when that
// leaves none the error is of kind kOutOfRange with the text kNoOverlap.
// Text that is not "bytes=" and a list of byte ranges fails with kind
// kInvalid and the text kInvalidRange. Numbers too large for 64 bits are
// read as "beyond any file".
base::Result<std::vector<ByteRange>> ParseRange(std::string_view header,
                                                int64_t size);

// The sum of the ranges' lengths, saturating instead of overflowing.
int64_t SumRanges(const std::vector<ByteRange>& ranges);

// A fresh random multipart boundary (60 hexadecimal digits).
std::string RandomBoundary();

// The bytes that go before part i of a multipart/byteranges body: a
// delimiter line and the part's Content-Range and Content-Type.
std::string PartHeader(std::string_view boundary, bool first,
                       const ByteRange& r, std::string_view contentType,
                       int64_t size);
// The closing delimiter.
std::string MultipartTrailer(std::string_view boundary);
// The exact length of the whole multipart body.
int64_t MultipartLength(std::string_view boundary,
                        const std::vector<ByteRange>& ranges,
                        std::string_view contentType, int64_t size);

}  // namespace scribbet::fileserver
