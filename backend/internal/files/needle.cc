#include "backend/internal/files/needle.h"

namespace scribbet::files {

Needle::Needle(std::string_view query)
    : folded_(Fold(query)), unfolded_(folded_) {
  for (char c : folded_) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) ascii_ = false;
    bytes_.Add(b);
  }
  for (unsigned lead = 0xc0; lead <= 0xff; ++lead) {
    if (ASCIIInFoldsAfter(static_cast<unsigned char>(lead)).Meets(bytes_))
      leads_ += static_cast<char>(lead);
  }
  if (leads_.size() > kMaxHighBytes) {
    suspectAll_ = true;
    leads_.clear();
  }
}

bool Needle::Unfolded(std::string_view text) const {
  if (!ascii_) return false;
  if (suspectAll_) return false;
  for (size_t at = 0;
       (at = FindHighByte(text, leads_, at)) != std::string_view::npos;) {
    size_t len = 0;
    if (ASCIIInFold(text.substr(at), &len).Meets(bytes_)) return false;
    at += len;
  }
  return true;
}

}  // namespace scribbet::files
