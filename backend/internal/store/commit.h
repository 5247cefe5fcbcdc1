#pragma once

// The last step of a save: the temporary file takes the document's place.
//
// Saves whose bodies are whole commit together, folder by folder (group
// commit): while one batch of saves into a folder is being committed, the
// saves that become ready queue up, and the next batch takes them all. A
// batch flushes the folder once, after all its renames. Of several saves of
// one document in a batch, each is judged in turn against what the ones
// before it left (their own bytes, as if renamed), and only the last that
// holds goes to the disk: the earlier ones were replaced before their data
// was flushed, can never be read again, and are answered as done once the
// last one is durable. So every success means the document as answered, or
// a newer version, survives a crash.

#include <cstddef>
#include <functional>

#include "backend/internal/store/precondition.h"
#include "backend/internal/store/replacement.h"
#include "backend/internal/store/save.h"
#include "backend/platform/http/http.h"

namespace scribbet::store {

// Makes file take its target's place, once last (when given) wrote the
// rest of its bytes on the blocking pool (its failure is kWriteError), if
// precondition holds of the target as it stands then: its data flushed,
// the target's lock taken (DocumentLock), the precondition judged, the
// rename made, the lock let go, the folder flushed. The outcome is kCreated
// or kReplaced (with the tag of the bytes saved), kFailed or kTaken
// (nothing written), kWriteError, or kBusy when the lock stayed held by
// another for its whole wait. The temporary file is gone afterwards.
http::Awaitable<SaveOutcome> Commit(Replacement& file,
                                    const Precondition& precondition,
                                    std::function<base::Error()> last = {});

// For tests: how many saves wait for a batch under way to end.
size_t CommitsWaitingForTest();

// For tests: runs in every commit that holds its document's lock and found
// a save to rename, just before the rename. Set it while no commit runs.
void SetCommitHookForTest(std::function<void()> hook);

}  // namespace scribbet::store
