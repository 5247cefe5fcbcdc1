// The file server's content-type lookup: Ext picks a suffix of the last path
// element, and any mime.types text, however broken, parses into entries
// keyed by an extension with a "type/subtype" value, text/* with a charset.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/fileserver/mime.h"
#include "fuzz/check.h"

namespace fileserver = scribbet::fileserver;
using scribbet::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);

  std::string_view ext = fileserver::Ext(in);
  FUZZ_CHECK(in.ends_with(ext));
  FUZZ_CHECK(ext.empty() || ext[0] == '.');
  FUZZ_CHECK(ext.find('/') == std::string_view::npos);
  if (!ext.empty()) FUZZ_CHECK(ext.find('.', 1) == std::string_view::npos);

  fileserver::MimeMap exact, lower;
  fileserver::ParseMimeTypes(in, exact, lower);
  for (const auto* map : {&exact, &lower}) {
    for (const auto& [key, type] : *map) {
      FUZZ_CHECK(!key.empty());
      size_t slash = type.find('/');
      FUZZ_CHECK(slash != std::string::npos && slash > 0 &&
                 slash + 1 < type.size());
      if (type.starts_with("text/"))
        FUZZ_CHECK(type.find("charset=") != std::string::npos);
      for (char c : type) FUZZ_CHECK(c != '\n' && c != '\r');
    }
  }
  for (const auto& [key, type] : lower) {
    for (char c : key) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
  return 0;
}
