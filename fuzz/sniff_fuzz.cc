// Content sniffing: only the first 512 bytes count, the answer is a media
// type, and the two fallbacks follow the binary-data rule: octet-stream only
// with a binary data byte, plain text only without one.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/platform/fileserver/sniff.h"
#include "fuzz/check.h"

namespace fs = scribbet::fileserver;
using scribbet::fuzz::AsText;

namespace {

bool BinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) ||
         (c >= 0x1C && c <= 0x1F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);
  std::string_view head = in.substr(0, fs::kSniffLen);

  std::string_view type = fs::DetectContentType(in);
  FUZZ_CHECK(type == fs::DetectContentType(head));
  size_t slash = type.find('/');
  FUZZ_CHECK(slash != std::string_view::npos && slash > 0 &&
             slash + 1 < type.size());

  bool binary = false;
  for (char c : head) binary |= BinaryDataByte(static_cast<unsigned char>(c));
  if (type == "application/octet-stream") FUZZ_CHECK(binary);
  if (type == "text/plain; charset=utf-8" &&
      !head.starts_with("\xEF\xBB\xBF")) {
    FUZZ_CHECK(!binary);
  }
  return 0;
}
