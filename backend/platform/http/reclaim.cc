#include "backend/platform/http/reclaim.h"

#include <malloc.h>

#include <algorithm>

namespace scribbet::http::internal {

namespace {

// A fall this large is worth the walk over every arena, which takes a
// millisecond or so.
constexpr size_t kConnsFall = 64;
constexpr size_t kBytesFall = 4 << 20;
// The pools free what went unused over two of their one-second looks.
constexpr int kFollowUpLooks = 3;

}  // namespace

bool Reclaimer::Look(size_t conns, size_t accepted, size_t requestBytes,
                     size_t peakBytes) {
  peakConns_ = std::max({peakConns_, conns, lastConns_ + accepted});
  peakBytes_ = std::max({peakBytes_, requestBytes, peakBytes});
  lastConns_ = conns;
  bool fell = peakConns_ - conns >= kConnsFall ||
              peakBytes_ - requestBytes >= kBytesFall;
  if (fell) {
    followUp_ = kFollowUpLooks;
  } else if (followUp_ == 0 || --followUp_ > 0) {
    return false;
  }
  ::malloc_trim(0);
  peakConns_ = conns;
  peakBytes_ = requestBytes;
  return true;
}

}  // namespace scribbet::http::internal
