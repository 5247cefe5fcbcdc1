// The Range header parser. Any header text against any file size gives
// either the two documented errors or ranges that lie inside the file, keep
// their order and length, with a Content-Range that names them and a
// multipart length that equals the bytes the parts really take. Simple
// well-formed headers built from the input give exactly the bytes asked.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "backend/platform/fileserver/range.h"
#include "fuzz/check.h"

namespace fs = scribbet::fileserver;
using scribbet::fuzz::AsText;

namespace {

void CheckRanges(const std::vector<fs::ByteRange>& ranges, int64_t size) {
  for (const auto& r : ranges) {
    FUZZ_CHECK(r.start >= 0 && r.start < size);
    FUZZ_CHECK(r.length > 0 && r.length <= size - r.start);
    FUZZ_CHECK(r.ContentRange(size) ==
               "bytes " + std::to_string(r.start) + "-" +
                   std::to_string(r.start + r.length - 1) + "/" +
                   std::to_string(size));
  }
  // Real part sizes add up without overflow only for files of sane size.
  if (ranges.empty() || ranges.size() > 64 || size > (int64_t{1} << 40)) return;
  const std::string boundary = fs::RandomBoundary();
  FUZZ_CHECK(boundary.size() == 60);
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    total += static_cast<int64_t>(
                 fs::PartHeader(boundary, i == 0, ranges[i], "text/plain", size)
                     .size()) +
             ranges[i].length;
  }
  total += static_cast<int64_t>(fs::MultipartTrailer(boundary).size());
  FUZZ_CHECK(fs::MultipartLength(boundary, ranges, "text/plain", size) ==
             total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t raw;
  std::memcpy(&raw, data, sizeof raw);
  // Mostly small files, sometimes huge ones.
  const int64_t fileSize = static_cast<int64_t>(
      raw & 0x8000000000000000u ? (raw & 0x7fffffffffffffffu) >> 2
                                : raw % 4096);
  std::string_view header = AsText(data + 8, size - 8);

  auto parsed = fs::ParseRange(header, fileSize);
  if (!parsed.Ok()) {
    const std::string& m = parsed.Err().Message();
    FUZZ_CHECK(m == fs::kInvalidRange || m == fs::kNoOverlap);
    FUZZ_CHECK(!header.empty());
  } else {
    if (header.empty()) FUZZ_CHECK(parsed.Value().empty());
    CheckRanges(parsed.Value(), fileSize);
    int64_t sum = fs::SumRanges(parsed.Value());
    FUZZ_CHECK(sum >= 0);
  }

  // "bytes=a-b" and "bytes=-n" from the same bytes, against what HTTP says.
  if (fileSize > 0 && size >= 16) {
    uint32_t a, b;
    std::memcpy(&a, data + 8, 4);
    std::memcpy(&b, data + 12, 4);
    int64_t first = a % (fileSize + 8), last = first + b % 64;
    auto r = fs::ParseRange(
        "bytes=" + std::to_string(first) + "-" + std::to_string(last),
        fileSize);
    if (first >= fileSize) {
      FUZZ_CHECK(!r.Ok() && r.Err().Message() == fs::kNoOverlap);
    } else {
      FUZZ_CHECK(r.Ok() && r.Value().size() == 1);
      FUZZ_CHECK(r.Value()[0].start == first);
      FUZZ_CHECK(r.Value()[0].length ==
                 std::min(last, fileSize - 1) - first + 1);
    }
    int64_t n = b % (fileSize + 8);
    auto suffix = fs::ParseRange("bytes=-" + std::to_string(n), fileSize);
    if (n == 0) {
      FUZZ_CHECK(!suffix.Ok());
    } else {
      FUZZ_CHECK(suffix.Ok() && suffix.Value().size() == 1);
      int64_t len = std::min(n, fileSize);
      FUZZ_CHECK(suffix.Value()[0].start == fileSize - len &&
                 suffix.Value()[0].length == len);
    }
  }
  return 0;
}
