#include "backend/platform/http/buffer_pool.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

namespace scribbet::http::internal {

namespace {

constexpr auto kLookEvery = std::chrono::seconds(1);
constexpr size_t kNewStringBytes = 512;

}  // namespace

struct BufferPool::Looker {
  explicit Looker(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  bool armed = false;
};

BufferPool::BufferPool() : owner_(std::this_thread::get_id()) {
  blocks_.reserve(kMaxBlocks);
  strings_.reserve(kMaxStrings);
  pipes_.reserve(kMaxPipes);
}

BufferPool::~BufferPool() {
  for (char* b : blocks_) delete[] b;
  for (const Pipe& p : pipes_) ClosePipe(p);
}

void BufferPool::Bind(boost::asio::io_context& io) {
  owner_ = std::this_thread::get_id();
  looker_ = std::make_unique<Looker>(io);
}

void BufferPool::Unbind() { looker_.reset(); }

void BufferPool::armLook() {
  if (!looker_ || looker_->armed) return;
  looker_->armed = true;
  looker_->timer.expires_after(kLookEvery);
  looker_->timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the looker is going away
    looker_->armed = false;
    if (Look()) armLook();
  });
}

bool BufferPool::Look() {
  for (; unusedBlocks_ > 0 && !blocks_.empty(); --unusedBlocks_) {
    delete[] blocks_.back();
    blocks_.pop_back();
  }
  for (; unusedStrings_ > 0 && !strings_.empty(); --unusedStrings_) {
    stringBytes_ -= strings_.back().capacity();
    strings_.pop_back();
  }
  unusedBlocks_ = blocks_.size();
  unusedStrings_ = strings_.size();
  return !blocks_.empty() || !strings_.empty();
}

char* BufferPool::TakeBlock() {
  if (blocks_.empty()) return new char[kBlockSize];
  char* b = blocks_.back();
  blocks_.pop_back();
  unusedBlocks_ = std::min(unusedBlocks_, blocks_.size());
  return b;
}

void BufferPool::GiveBlock(char* block) {
  if (blocks_.size() >= kMaxBlocks) {
    delete[] block;
    return;
  }
  blocks_.push_back(block);
  armLook();
}

std::string BufferPool::TakeString() {
  if (strings_.empty()) {
    std::string s;
    s.reserve(kNewStringBytes);
    return s;
  }
  std::string s = std::move(strings_.back());
  strings_.pop_back();
  stringBytes_ -= s.capacity();
  unusedStrings_ = std::min(unusedStrings_, strings_.size());
  return s;
}

void BufferPool::GiveString(std::string& s) {
  static const size_t kInline = std::string().capacity();
  size_t cap = s.capacity();
  if (cap > kInline && cap <= kMaxKeptString &&
      stringBytes_ + cap <= kMaxStringBytes && strings_.size() < kMaxStrings) {
    s.clear();
    stringBytes_ += cap;
    strings_.push_back(std::move(s));
    armLook();
  }
  std::string().swap(s);
}

bool BufferPool::TakePipe(Pipe& p) {
  if (pipes_.empty() || std::this_thread::get_id() != owner_) {
    return MakeSnapshotPipe(p);
  }
  p = pipes_.back();
  pipes_.pop_back();
  return true;
}

void BufferPool::GivePipe(const Pipe& p) {
  if (pipes_.size() >= kMaxPipes || std::this_thread::get_id() != owner_) {
    ClosePipe(p);
    return;
  }
  pipes_.push_back(p);
}

}  // namespace scribbet::http::internal
