/*
 * Keeps spare blocks, strings and pipes on stacks, handing out the latest one given back and
 * making a new one when a stack is empty. The unused counters hold the fewest spares since the
 * last look: Look sets them, takes lower them, and the next Look frees that many. Keeping a block
 * or string arms a look, and lookDue_ prevents a second one.
 */
#include "backend/platform/http/buffer_pool.h"

#include <algorithm>
#include <utility>

namespace scribbet::http::internal {

namespace {

constexpr size_t kNewStringBytes = 512;

}  // namespace

BufferPool::BufferPool() : owner_(std::this_thread::get_id()) {
  // Full capacity up front, so keeping a spare never has to allocate.
  blocks_.reserve(kMaxBlocks);
  strings_.reserve(kMaxStrings);
  pipes_.reserve(kMaxPipes);
}

BufferPool::~BufferPool() {
  for (char* b : blocks_) delete[] b;
  for (const Pipe& p : pipes_) ClosePipe(p);
}

void BufferPool::Bind(std::function<void()> arm) {
  owner_ = std::this_thread::get_id();
  arm_ = std::move(arm);
  lookDue_ = false;
}

void BufferPool::armLook() {
  if (lookDue_ || !arm_) return;
  lookDue_ = true;
  arm_();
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
  // Cleared before armLook, which would otherwise return at once.
  lookDue_ = false;
  bool holding = !blocks_.empty() || !strings_.empty();
  if (holding) armLook();
  return holding;
}

char* BufferPool::TakeBlock() {
  if (blocks_.empty()) return new char[kBlockSize];
  char* b = blocks_.back();
  blocks_.pop_back();
  // With 20 spares marked, five takes lower the mark to 15, and giving them back does not raise
  // it.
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
  // Inline characters live inside the string object, so there is no storage to keep.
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
