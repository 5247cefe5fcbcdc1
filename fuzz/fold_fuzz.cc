// Search text handling: folding agrees with utf8proc character by
// character and maps every offset back inside the original, the substring
// search agrees with std::string_view::find, a snippet is valid UTF-8 of at
// most its bound, and a query string either decodes to valid UTF-8 or fails.

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/files/find.h"
#include "backend/internal/files/fold.h"
#include "backend/internal/files/query.h"
#include "backend/internal/files/snippet.h"
#include "fuzz/check.h"

namespace files = scribbet::files;
using scribbet::fuzz::AsText;
using scribbet::fuzz::DecodeUtf8;

namespace {

// Folds one character at a time through utf8proc itself; bytes that are
// not UTF-8 stay.
std::string ModelFold(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    char32_t rune;
    size_t len = DecodeUtf8(s, &rune);
    if (rune == 0xFFFD && len == 1) {
      out += s[0];
    } else {
      utf8proc_int32_t dst[4];
      int boundclass = 0;
      utf8proc_ssize_t n =
          utf8proc_decompose_char(static_cast<utf8proc_int32_t>(rune), dst, 4,
                                  UTF8PROC_CASEFOLD, &boundclass);
      for (utf8proc_ssize_t k = 0; k < n; ++k) {
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t b = utf8proc_encode_char(dst[k], buf);
        out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(b));
      }
    }
    s.remove_prefix(len);
  }
  return out;
}

size_t Chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += files::UTF8Length(s, i)) {
    FUZZ_CHECK(files::UTF8Length(s, i) != 0);
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);
  // The first byte picks a needle length; the rest is the text.
  size_t needleLen = size > 0 ? data[0] % 8 : 0;
  std::string_view text = size > 0 ? in.substr(1) : in;

  std::string buf;
  std::vector<files::Shift> shifts;
  size_t n = files::FoldInto(text, buf, &shifts);
  std::string_view folded(buf.data(), n);
  FUZZ_CHECK(folded == ModelFold(text));
  FUZZ_CHECK(files::Fold(text) == folded);

  size_t last = 0;
  for (size_t f = 0; f <= n; ++f) {
    size_t down = files::OriginalOffset(shifts, f, false);
    size_t up = files::OriginalOffset(shifts, f, true);
    FUZZ_CHECK(down <= up && up <= text.size());
    FUZZ_CHECK(down >= last);
    last = down;
  }
  FUZZ_CHECK(files::OriginalOffset(shifts, n, false) == text.size());

  std::string_view needle = folded.substr(0, needleLen);
  for (size_t from = 0; from <= n + 1; from += 1 + n / 8) {
    FUZZ_CHECK(files::FindBytes(folded, needle, from) ==
               folded.find(needle, from));
  }

  size_t hit = text.empty() ? 0 : data[0] % text.size();
  for (size_t max : {size_t{1}, size_t{7}, size_t{240}}) {
    std::string snippet = files::Snippet(text, hit, hit + needleLen, max);
    FUZZ_CHECK(files::ValidUTF8(snippet));
    FUZZ_CHECK(Chars(snippet) <= max);
  }

  auto q = files::SearchText(text);
  if (q.Ok() && q->has_value()) FUZZ_CHECK(files::ValidUTF8(**q));
  return 0;
}
