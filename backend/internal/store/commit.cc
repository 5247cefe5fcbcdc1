#include "backend/internal/store/commit.h"

#include <time.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/internal/store/document.h"
#include "backend/internal/store/lock.h"
#include "backend/platform/http/blocking.h"

namespace scribbet::store {

namespace {

using Kind = SaveOutcome::Kind;

std::function<void()>& CommitHook() {
  static std::function<void()> hook;
  return hook;
}

// One wait and one wake, from any thread: the waiting coroutine resumes on
// its own executor.
class Wakeup {
 public:
  http::Awaitable<void> Wait() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void()>(
        [this](auto handler) {
          boost::asio::any_io_executor ex =
              boost::asio::get_associated_executor(handler);
          std::unique_lock lock(mu_);
          if (!woken_) {
            // Counted as work of its context, which would otherwise see
            // nothing to do while the waiter waits.
            executor_ = boost::asio::prefer(
                ex, boost::asio::execution::outstanding_work.tracked);
            // Swapped in: Boost 1.81's move assignment of an
            // any_completion_handler wraps it in itself without end.
            boost::asio::any_completion_handler<void()>(std::move(handler))
                .swap(handler_);
            return;
          }
          lock.unlock();
          boost::asio::post(ex, std::move(handler));
        },
        boost::asio::use_awaitable);
  }

  void Wake() {
    boost::asio::any_completion_handler<void()> handler;
    boost::asio::any_io_executor ex;
    {
      std::lock_guard lock(mu_);
      woken_ = true;
      handler.swap(handler_);
      ex = std::move(executor_);
    }
    if (handler) {
      boost::asio::post(ex,
                        [h = std::move(handler)]() mutable { std::move(h)(); });
    }
  }

 private:
  std::mutex mu_;
  bool woken_ = false;
  boost::asio::any_io_executor executor_;  // the waiter's
  boost::asio::any_completion_handler<void()> handler_;
};

// A save waiting to commit.
struct Pending {
  Replacement* file;
  const Precondition* precondition;
  SaveOutcome outcome;
  bool failed = false;  // the outcome is a failure, final
  Wakeup done;          // the outcome is set, or this one is to lead
  bool lead = false;    // commit the next batch of its folder
};

// The saves of one folder waiting for the batch under way to end.
struct Queue {
  std::vector<Pending*> waiting;
};

struct Queues {
  std::mutex mu;
  // By the folder's device and inode; a folder is here while a batch of
  // it is being committed.
  std::map<std::pair<dev_t, ino_t>, Queue> folders;
};

Queues& AllQueues() {
  // Never destroyed: a save may still commit while the process ends.
  static Queues* queues = new Queues;
  return *queues;
}

void Fail(Pending& p, Kind kind, base::Error cause) {
  p.file->Abort();
  p.outcome.kind = kind;
  p.outcome.cause = std::move(cause);
  p.failed = true;
}

int64_t NowSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// Commits the saves of one document, in the order they came, under its
// lock, and sets each one's outcome; those that succeed are added to *done,
// for the caller to flush the folder for.
void CommitDocument(std::vector<Pending*>& saves, std::vector<Pending*>* done) {
  Replacement& first = *saves.front()->file;
  bool conditional = false;
  for (Pending* p : saves) conditional |= p->precondition->Any();

  DocumentLock lock;
  if (base::Error err = lock.Take(first.Folder(), first.Name())) {
    for (Pending* p : saves) {
      if (err.Is(base::ErrorKind::kBusy)) {
        Fail(*p, Kind::kBusy,
             base::Error(base::ErrorKind::kBusy,
                         "write " + p->file->Path() + ": " + err.Message()));
      } else if (p->precondition->Any()) {
        // A folder that takes no lock file takes no rename either, and the
        // rename says why; a precondition cannot be kept without the lock.
        Fail(*p, Kind::kWriteError,
             LockFailure("write", p->file->Path(), first.Name(), err));
      }
    }
    if (err.Is(base::ErrorKind::kBusy)) return;
  }
  const DocumentState start =
      StateOf(first.Folder(), first.Name(), conditional);

  for (;;) {
    // Each judged against what those before it left, as if renamed.
    DocumentState now = start;
    Pending* winner = nullptr;
    std::vector<Pending*> accepted;
    for (Pending* p : saves) {
      if (p->failed) continue;
      switch (Judge(*p->precondition, now)) {
        case Verdict::kMet:
          p->outcome.kind = now.named ? Kind::kReplaced : Kind::kCreated;
          p->outcome.tag = p->file->Tag();
          accepted.push_back(p);
          winner = p;
          now.named = now.exists = true;
          now.tag = p->file->Tag();
          now.modified = NowSeconds();
          break;
        case Verdict::kFailed:
          Fail(*p, Kind::kFailed, base::Error("precondition failed"));
          break;
        case Verdict::kTaken:
          Fail(*p, Kind::kTaken,
               base::Error::PathError("create", p->file->Path(), EEXIST));
          break;
      }
    }
    if (winner == nullptr) return;
    // Only the last goes to the disk; it was flushed already if it was the
    // one expected.
    base::Error err = winner->file->Sync();
    bool taken = false;
    if (!err) {
      if (CommitHook()) {
        std::function<void()> hook = CommitHook();  // it may reset itself
        hook();
      }
      err = winner->file->Install(&taken);
    }
    if (!err) {
      for (Pending* p : accepted) {
        if (p != winner) p->file->Abort();
        done->push_back(p);
      }
      return;
    }
    // It failed: judge the others again without it.
    Fail(*winner, taken ? Kind::kTaken : Kind::kWriteError, std::move(err));
  }
}

// Commits one batch of saves into one folder, blocking on the disk.
void CommitBatch(std::vector<Pending*>& batch) {
  // By document, each in the order its saves came.
  std::vector<std::vector<Pending*>> documents;
  std::map<std::string, size_t> index;
  for (Pending* p : batch) {
    if (base::Error err = p->file->Finish()) {
      Fail(*p, Kind::kWriteError, std::move(err));
      continue;
    }
    auto [it, fresh] = index.try_emplace(p->file->Name(), documents.size());
    if (fresh) documents.emplace_back();
    documents[it->second].push_back(p);
  }
  // The last save of each document is the one expected to reach the disk:
  // its data starts on its way for all of them at once (when there are
  // several), and flushes before its lock is taken, so that the lock is
  // held only for the check and the rename.
  if (documents.size() > 1) {
    for (auto& saves : documents) saves.back()->file->StartSync();
  }
  for (auto& saves : documents) {
    if (base::Error err = saves.back()->file->Sync())
      Fail(*saves.back(), Kind::kWriteError, std::move(err));
  }
  std::vector<Pending*> done;
  for (auto& saves : documents) CommitDocument(saves, &done);
  if (done.empty()) return;
  if (base::Error err = done.front()->file->SyncFolder()) {
    for (Pending* p : done) {
      p->outcome.kind = Kind::kWriteError;
      p->outcome.cause = err;
      p->outcome.tag.clear();
    }
  }
}

using Key = std::pair<dev_t, ino_t>;

// Commits the batch that me leads: itself and what waits for the folder now;
// then hands the lead to the first that came after, and wakes the rest.
// Blocks on the disk.
void Lead(const Key& key, Pending& me) {
  Queues& queues = AllQueues();
  std::vector<Pending*> batch;
  {
    std::lock_guard lock(queues.mu);
    batch.swap(queues.folders[key].waiting);
  }
  batch.insert(batch.begin(), &me);
  CommitBatch(batch);
  Pending* next = nullptr;
  {
    std::lock_guard lock(queues.mu);
    auto it = queues.folders.find(key);
    if (it->second.waiting.empty()) {
      queues.folders.erase(it);
    } else {
      next = it->second.waiting.front();
      it->second.waiting.erase(it->second.waiting.begin());
      next->lead = true;
    }
  }
  for (Pending* p : batch) {
    if (p != &me) p->done.Wake();
  }
  if (next != nullptr) next->done.Wake();
}

}  // namespace

http::Awaitable<SaveOutcome> Commit(Replacement& file,
                                    const Precondition& precondition,
                                    std::function<base::Error()> last) {
  Pending me{&file, &precondition, {}, false, {}, false};
  Key key{};
  // One trip to the blocking pool: the last piece written and, when no
  // batch of the folder is under way, this one's batch committed.
  const bool queued = co_await http::RunBlocking([&] {
    if (last) {
      if (base::Error err = last()) {
        Fail(me, Kind::kWriteError, std::move(err));
        return false;
      }
    }
    key = Key{file.FolderDevice(), file.FolderInode()};
    Queues& queues = AllQueues();
    {
      std::lock_guard lock(queues.mu);
      auto [it, fresh] = queues.folders.try_emplace(key);
      if (!fresh) {
        it->second.waiting.push_back(&me);
        return true;
      }
    }
    Lead(key, me);
    return false;
  });
  if (queued) {
    co_await me.done.Wait();
    if (me.lead) co_await http::RunBlocking([&] { Lead(key, me); });
  }
  co_return std::move(me.outcome);
}

size_t CommitsWaitingForTest() {
  Queues& queues = AllQueues();
  std::lock_guard lock(queues.mu);
  size_t n = 0;
  for (const auto& [key, queue] : queues.folders) n += queue.waiting.size();
  return n;
}

void SetCommitHookForTest(std::function<void()> hook) {
  CommitHook() = std::move(hook);
}

}  // namespace scribbet::store
