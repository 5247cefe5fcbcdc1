#pragma once

// The listing of the folder as every request of a moment shares it: one
// walk at a time, its answer rendered once and held once, however many
// clients are reading it (or not reading it).
//
// A request that arrives while a walk runs waits for the next one, which
// starts when that one ends and serves every request that came meanwhile,
// so that no request gets a listing older than itself. An answer with the
// digest and tag of the answer before it is that answer, kept once for both.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/internal/files/sleep.h"
#include "backend/internal/files/walk.h"
#include "backend/platform/base/error.h"
#include "backend/platform/http/budget.h"
#include "backend/platform/http/http.h"

namespace scribbet::files {

// One walk's answer: its tag (none while files settle) and its JSON, which
// is made at the first request that needs the body (Body) and held, with
// its bytes charged to the memory budget, while any request holds it.
class ListingAnswer {
 public:
  ListingAnswer(Listing listing, std::optional<std::string> tag,
                std::string digest, http::BudgetLease lease)
      : tag_(std::move(tag)),
        digest_(std::move(digest)),
        listing_(std::move(listing)),
        lease_(std::move(lease)) {}

  const std::optional<std::string>& Tag() const { return tag_; }
  const std::string& Digest() const { return digest_; }
  // The JSON of the listing (ListingJSON); renders it at the first call,
  // which blocks: call it off the event loop. Safe from several threads.
  const std::string& Body() const;

 private:
  const std::optional<std::string> tag_;
  const std::string digest_;
  mutable std::once_flag rendered_;
  mutable Listing listing_;  // given up once rendered
  mutable std::string json_;
  mutable http::BudgetLease lease_;
};

class SharedListing {
 public:
  using Answer = std::shared_ptr<const ListingAnswer>;
  // walk makes a listing and its tag; it blocks, and runs off the event
  // loop.
  struct Walked {
    Listing listing;
    std::optional<std::string> tag;
    // Tells listings apart by all that their JSON shows (names and stats),
    // also while files settle and there is no tag.
    std::string digest;
  };
  explicit SharedListing(std::function<base::Result<Walked>()> walk);

  // The answer of a walk that began after this call. A failed walk's error
  // is every waiter's; kBusy when budget (that of the request that walks;
  // null: unbounded) refused to hold the answer.
  http::Awaitable<base::Result<Answer>> Get(http::MemoryBudget* budget);

  // Walks made so far, and requests waiting for one.
  size_t Walks() const;
  size_t Waiting() const;

 private:
  struct Waiter {
    Sleeper sleeper;
    std::optional<base::Result<Answer>>* out;
    bool* walks;  // set for the one that is to walk next
  };
  base::Result<Answer> walk(http::MemoryBudget* budget);
  void finish(const base::Result<Answer>& answer);

  const std::function<base::Result<Walked>()> walk_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::vector<Waiter> current_;    // wait for the walk that runs
  std::vector<Waiter> following_;  // came meanwhile: the next walk's
  std::weak_ptr<const ListingAnswer> latest_;
  size_t walks_ = 0;
};

}  // namespace scribbet::files
