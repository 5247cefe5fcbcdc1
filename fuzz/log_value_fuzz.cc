// The log line's value quoting: whatever bytes a value holds, the written
// form parses back to exactly those bytes, is bare only when it may be, and
// never carries a raw control byte or invalid UTF-8 into the log.

#include <cstddef>
#include <cstdint>
#include <string>

#include "backend/internal/logger/escape.h"
#include "backend/testing/support.h"
#include "fuzz/check.h"

namespace logger = scribbet::logger;
using scribbet::fuzz::AsText;
using scribbet::fuzz::DecodeUtf8;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value = AsText(data, size);
  std::string written;
  logger::AppendValue(written, value);

  if (!logger::NeedsQuoting(value)) {
    FUZZ_CHECK(written == value);
  } else {
    FUZZ_CHECK(written.size() >= 2 && written.front() == '"' &&
               written.back() == '"');
    for (size_t i = 0; i < written.size();) {
      char32_t r;
      size_t n = DecodeUtf8(std::string_view(written).substr(i), &r);
      FUZZ_CHECK(!(n == 1 && r == 0xFFFD));  // valid UTF-8 throughout
      FUZZ_CHECK(r >= 0x20 && r != 0x7F &&
                 !(r >= 0x80 && r < 0xA0));  // no control
      i += n;
    }
  }
  auto parsed = scribbet::test::ParseLogValue(written);
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(*parsed == value);
  return 0;
}
