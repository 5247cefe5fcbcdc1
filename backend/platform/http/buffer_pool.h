#pragma once

// The storage an event-loop thread's connections share: blocks for reading,
// strings for heads and small bodies, and empty pipes for snapshots. Busy
// connections reuse it, so a request allocates nothing once the pool is
// warm, and idle ones hold none of it.
//
// Each kind is bounded, and what a burst of connections left behind goes
// back: while the pool holds any blocks or strings, its owner has it Look
// once a second, and each look frees as many as went untaken since the
// previous one.
//
// A pool belongs to the thread that runs its Worker. Blocks and strings are
// taken and given on that thread only; a pipe given back on another thread
// (a snapshot moved elsewhere) is closed instead of kept.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/http/snapshot.h"

namespace scribbet::http::internal {

class BufferPool final : public PipeSource {
 public:
  static constexpr size_t kBlockSize = 8192;
  static constexpr size_t kMaxBlocks = 64;
  static constexpr size_t kMaxStrings = 64;
  static constexpr size_t kMaxStringBytes = 1 << 20;   // all strings together
  static constexpr size_t kMaxKeptString = 64 * 1024;  // the largest kept
  static constexpr size_t kMaxPipes = 8;

  BufferPool();
  ~BufferPool() override;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Makes the calling thread the owner, and has arm called whenever a look
  // becomes due: when the pool begins to hold spares, and after each Look
  // that leaves some. The owner then calls Look about a second later. An
  // Without one (in tests) Look is called by hand.
  void Bind(std::function<void()> arm);
  // No more looks are armed: for when the owner's timers go away.
  void StopLooks() { arm_ = nullptr; }

  // A block of kBlockSize bytes; throws bad_alloc when none can be had.
  char* TakeBlock();
  void GiveBlock(char* block);
  // An empty string with room for a head.
  std::string TakeString();
  // Keeps s's storage for a later TakeString when it is worth keeping and
  // there is room; either way s is left empty, holding no storage.
  void GiveString(std::string& s);

  bool TakePipe(Pipe& p) override;
  void GivePipe(const Pipe& p) override;

  // Frees the blocks and strings not taken since the previous look; true
  // while the pool still holds some, so that another look is due (and arm
  // has been called for it).
  bool Look();

  size_t SpareBlocks() const { return blocks_.size(); }
  size_t SpareStrings() const { return strings_.size(); }
  size_t SpareStringBytes() const { return stringBytes_; }
  size_t SparePipes() const { return pipes_.size(); }

 private:
  // Calls arm_ unless a look is due already.
  void armLook();

  std::vector<char*> blocks_;
  std::vector<std::string> strings_;
  size_t stringBytes_ = 0;
  std::vector<Pipe> pipes_;
  // The fewest spare ones since the last look: that many went unused.
  size_t unusedBlocks_ = 0;
  size_t unusedStrings_ = 0;
  std::thread::id owner_;
  std::function<void()> arm_;
  bool lookDue_ = false;
};

}  // namespace scribbet::http::internal
