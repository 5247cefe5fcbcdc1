#include "backend/internal/files/needle.h"

namespace scribbet::files {

namespace {

// A run this short is found in most documents: looking for it first would
// only add a pass.
constexpr size_t kMinPart = 3;

// The longest run of ASCII bytes in folded.
std::string_view LongestASCIIRun(std::string_view folded) {
  std::string_view best;
  size_t start = 0;
  for (size_t i = 0; i <= folded.size(); ++i) {
    if (i < folded.size() && static_cast<unsigned char>(folded[i]) < 0x80)
      continue;
    if (i - start > best.size()) best = folded.substr(start, i - start);
    start = i + 1;
  }
  return best;
}

}  // namespace

Needle::Needle(std::string_view query)
    : folded_(Fold(query)), inFolded_(folded_), unfolded_(folded_) {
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
  if (!ascii_) {
    // Folded ASCII folds to itself: the part is a query of its own.
    std::string_view run = LongestASCIIRun(folded_);
    if (run.size() >= kMinPart) part_ = std::make_unique<const Needle>(run);
  }
}

bool Needle::Absent(std::string_view text) const {
  // Where the part may be searched as written, what it finds there is what
  // folded text holds of it, and a folded text without the part cannot
  // hold the query.
  return part_ != nullptr && part_->Unfolded(text) &&
         part_->FindUnfolded(text, 0) == std::string_view::npos;
}

bool Needle::Missing(std::string_view text) const {
  if (folded_.empty()) return false;
  if (ascii_) return !suspectAll_ && unfolded_.Clear(text, leads_);
  return part_ != nullptr && part_->Missing(text);
}

bool Needle::Missing(std::string_view text, size_t countTo,
                     size_t* lineFeeds) const {
  if (!folded_.empty() && ascii_ && !suspectAll_)
    return unfolded_.Clear(text, leads_, countTo, lineFeeds);
  if (!folded_.empty() && part_ != nullptr)
    return part_->Missing(text, countTo, lineFeeds);
  *lineFeeds = CountByte(text.substr(0, countTo), '\n');
  return false;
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
