#pragma once

// The last step of a save: the temporary file takes the document's place.

#include <functional>

#include "backend/internal/store/precondition.h"
#include "backend/internal/store/replacement.h"
#include "backend/internal/store/save.h"
#include "backend/platform/http/http.h"

namespace scribbet::store {

// Makes file (Finish done) take its target's place if precondition holds
// of the target as it stands then: its data flushed, the target's lock
// taken (DocumentLock), the precondition judged, the rename made, the lock
// let go, the folder flushed. The outcome is kCreated or kReplaced (with
// the tag of the bytes saved), kFailed or kTaken (nothing written),
// kWriteError, or kBusy when the lock stayed held by another for its whole
// wait. The temporary file is gone afterwards.
http::Awaitable<SaveOutcome> Commit(Replacement& file,
                                    const Precondition& precondition);

// For tests: runs in every commit that holds its document's lock and found
// the precondition met, just before the rename. Set it while no commit runs.
void SetCommitHookForTest(std::function<void()> hook);

}  // namespace scribbet::store
