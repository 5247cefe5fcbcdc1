#pragma once

// Gives memory back to the system after a burst. The C library keeps what
// was freed in its arenas for reuse, and gives back only what lies at an
// arena's end; after thousands of connections or many large heads have come
// and gone, most of it lies elsewhere, and the process would stay at its
// peak for good.

#include <cstddef>

namespace scribbet::http::internal {

class Reclaimer {
 public:
  // Looks, about once a second, at what the server holds now (connections,
  // and request bytes charged to the budget) and at the most it held since
  // the last look (connections then plus those accepted since, the
  // budget's peak). When either has fallen well below its peak since memory
  // was last given back, gives the free memory of every arena back, and
  // once more a few looks later, when the buffer pools of the event-loop
  // threads have let go of what the burst left them. True when it gave
  // back.
  bool Look(size_t conns, size_t accepted, size_t requestBytes,
            size_t peakBytes);
  // Whether a later look could still give something back.
  bool Pending(size_t conns, size_t requestBytes) const {
    return conns > 0 || peakConns_ > conns || peakBytes_ > requestBytes ||
           followUp_ > 0;
  }

 private:
  size_t peakConns_ = 0;
  size_t peakBytes_ = 0;
  size_t lastConns_ = 0;
  int followUp_ = 0;  // looks until the second give-back
};

}  // namespace scribbet::http::internal
