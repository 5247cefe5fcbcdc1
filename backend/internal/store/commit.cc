#include "backend/internal/store/commit.h"

#include <utility>

#include "backend/internal/store/document.h"
#include "backend/internal/store/lock.h"
#include "backend/platform/http/blocking.h"

namespace scribbet::store {

namespace {

std::function<void()>& CommitHook() {
  static std::function<void()> hook;
  return hook;
}

SaveOutcome Refused(SaveOutcome::Kind kind, base::Error cause) {
  SaveOutcome out;
  out.kind = kind;
  out.cause = std::move(cause);
  return out;
}

SaveOutcome CommitNow(Replacement& file, const Precondition& precondition) {
  using Kind = SaveOutcome::Kind;
  if (base::Error err = file.Finish())
    return Refused(Kind::kWriteError, std::move(err));
  if (base::Error err = file.Sync())
    return Refused(Kind::kWriteError, std::move(err));
  DocumentLock lock;
  if (base::Error err = lock.Take(file.Folder(), file.Name())) {
    if (err.Is(base::ErrorKind::kBusy)) {
      file.Abort();
      return Refused(Kind::kBusy, base::Error(base::ErrorKind::kBusy,
                                              "write " + file.Path() + ": " +
                                                  err.Message()));
    }
    // A folder that takes no lock file takes no rename either, and the
    // rename says why; a precondition cannot be kept without the lock.
    if (precondition.Any()) {
      file.Abort();
      return Refused(Kind::kWriteError,
                     base::Error::PathError("write", file.Path(), err.Errno()));
    }
  }
  const DocumentState now =
      StateOf(file.Folder(), file.Name(), precondition.Any());
  switch (Judge(precondition, now)) {
    case Verdict::kMet:
      break;
    case Verdict::kFailed:
      file.Abort();
      return Refused(Kind::kFailed, base::Error("precondition failed"));
    case Verdict::kTaken:
      file.Abort();
      return Refused(Kind::kTaken,
                     base::Error::PathError("create", file.Path(), EEXIST));
  }
  if (CommitHook()) {
    std::function<void()> hook = CommitHook();  // it may reset itself
    hook();
  }
  bool taken = false;
  if (base::Error err = file.Install(&taken)) {
    return Refused(taken ? Kind::kTaken : Kind::kWriteError, std::move(err));
  }
  lock.Release();
  if (base::Error err = file.SyncFolder())
    return Refused(Kind::kWriteError, std::move(err));
  SaveOutcome out;
  out.kind = now.named ? Kind::kReplaced : Kind::kCreated;
  out.tag = file.Tag();
  return out;
}

}  // namespace

http::Awaitable<SaveOutcome> Commit(Replacement& file,
                                    const Precondition& precondition) {
  co_return co_await http::RunBlocking(
      [&] { return CommitNow(file, precondition); });
}

void SetCommitHookForTest(std::function<void()> hook) {
  CommitHook() = std::move(hook);
}

}  // namespace scribbet::store
