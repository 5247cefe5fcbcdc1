#include "backend/internal/files/shared_listing.h"

#include <utility>

#include "backend/internal/files/render.h"
#include "backend/platform/http/blocking.h"

namespace scribbet::files {

namespace {

// What a listing holds in memory, near enough to charge it before its JSON
// (about as large) is made.
size_t ListingBytes(const Listing& listing) {
  size_t bytes = sizeof(Listing) + listing.files.capacity() * sizeof(Entry);
  for (const Entry& e : listing.files) bytes += e.name.capacity();
  return bytes;
}

}  // namespace

const std::string& ListingAnswer::Body() const {
  std::call_once(rendered_, [this] {
    json_ = ListingJSON(listing_);
    Listing().files.swap(listing_.files);
    // The listing's charge stands for the JSON from now on; a refused
    // growth keeps it (the two are about as large).
    static_cast<void>(lease_.Resize(json_.capacity()));
  });
  return json_;
}

SharedListing::SharedListing(std::function<base::Result<Walked>()> walk)
    : walk_(std::move(walk)) {}

size_t SharedListing::Walks() const {
  std::lock_guard lock(mu_);
  return walks_;
}

size_t SharedListing::Waiting() const {
  std::lock_guard lock(mu_);
  return current_.size() + following_.size();
}

http::Awaitable<base::Result<SharedListing::Answer>> SharedListing::Get(
    http::MemoryBudget* budget) {
  std::optional<base::Result<Answer>> out;
  bool walks = false;
  co_await SleepUnless(mu_, [&](Sleeper& s) {
    if (!running_) {
      running_ = true;
      walks = true;
      return false;
    }
    following_.push_back({std::move(s), &out, &walks});
    return true;
  });
  if (walks) {
    base::Result<Answer> answer =
        co_await http::RunBlocking([&] { return walk(budget); });
    finish(answer);
    co_return answer;
  }
  co_return std::move(*out);
}

base::Result<SharedListing::Answer> SharedListing::walk(
    http::MemoryBudget* budget) {
  base::Result<Walked> walked = walk_();
  if (!walked.Ok()) return walked.Err();
  {
    std::lock_guard lock(mu_);
    ++walks_;
    // Nothing changed since the last answer: that one serves, held once.
    Answer latest = latest_.lock();
    if (latest && latest->Digest() == walked->digest &&
        latest->Tag() == walked->tag)
      return latest;
  }
  http::BudgetLease lease =
      http::BudgetLease::Take(budget, ListingBytes(walked->listing));
  if (!lease) {
    return base::Error(base::ErrorKind::kBusy,
                       "memory budget exhausted holding the listing");
  }
  auto answer = std::make_shared<const ListingAnswer>(
      std::move(walked->listing), std::move(walked->tag),
      std::move(walked->digest), std::move(lease));
  std::lock_guard lock(mu_);
  latest_ = answer;
  return Answer(answer);
}

void SharedListing::finish(const base::Result<Answer>& answer) {
  std::vector<Waiter> done;
  std::optional<Waiter> next;
  {
    std::lock_guard lock(mu_);
    done = std::move(current_);
    current_.clear();
    if (following_.empty()) {
      running_ = false;
    } else {
      // Those that came during this walk share the next, which the first
      // of them makes.
      current_ = std::move(following_);
      following_.clear();
      next.emplace(std::move(current_.front()));
      current_.erase(current_.begin());
    }
  }
  for (Waiter& w : done) {
    w.out->emplace(answer);
    w.sleeper.Wake();
  }
  if (next) {
    *next->walks = true;
    next->sleeper.Wake();
  }
}

}  // namespace scribbet::files
