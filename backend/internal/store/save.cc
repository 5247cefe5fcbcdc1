#include "backend/internal/store/save.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "backend/internal/store/document.h"
#include "backend/platform/http/blocking.h"
#include "backend/platform/http/budget.h"

namespace scribbet::store {

namespace {

base::Error TooLarge() {
  return base::Error(base::ErrorKind::kTooLarge, "request body too large");
}

}  // namespace

http::Awaitable<SaveOutcome> SaveBody(std::string path, http::Request& r,
                                      size_t limit) {
  http::Body& body = *r.body;
  const int64_t announced = body.Length();
  if (announced > 0 && static_cast<uint64_t>(announced) > limit)
    co_return SaveOutcome{SaveOutcome::Kind::kBodyError, TooLarge()};

  // Sized by the announced length only below the fixed size, so that a small
  // save costs little and one more byte of room shows the body's end.
  size_t size = kSaveBufferBytes;
  if (announced >= 0 && static_cast<uint64_t>(announced) < size)
    size = static_cast<size_t>(announced) + 1;
  http::BudgetLease lease = http::BudgetLease::Take(r.budget, size);
  if (!lease) {
    co_return SaveOutcome{
        SaveOutcome::Kind::kBusy,
        base::Error(base::ErrorKind::kBusy,
                    "server busy: the memory for request bodies is in use")};
  }
  std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(size);

  Replacement file;
  base::Error bodyErr, writeErr;
  uint64_t total = 0;
  bool ended = false;
  while (!ended) {
    size_t fill = 0;
    while (fill < size) {
      http::ReadResult got =
          co_await body.Read(std::span<char>(buf.get() + fill, size - fill));
      fill += got.n;
      total += got.n;
      if (total > limit) {
        bodyErr = TooLarge();
        break;
      }
      if (got.err) {
        bodyErr = std::move(got.err);
        break;
      }
      if (got.n == 0) {
        ended = true;
        break;
      }
    }
    if (bodyErr) break;
    // After a failed write the rest of the body is only drained.
    if (writeErr) continue;
    std::string_view piece(buf.get(), fill);
    writeErr = co_await http::RunBlocking([&]() -> base::Error {
      if (!file.Begun()) {
        if (base::Error err = file.Begin(path)) return err;
      }
      if (base::Error err = file.Append(piece)) return err;
      return ended ? file.Commit() : base::Error();
    });
  }

  if (bodyErr) {
    if (file.Begun()) co_await http::RunBlocking([&] { file.Abort(); });
    co_return SaveOutcome{SaveOutcome::Kind::kBodyError, std::move(bodyErr)};
  }
  if (writeErr)
    co_return SaveOutcome{SaveOutcome::Kind::kWriteError, std::move(writeErr)};
  co_return SaveOutcome{file.Existed() ? SaveOutcome::Kind::kReplaced
                                       : SaveOutcome::Kind::kCreated,
                        {}};
}

}  // namespace scribbet::store
