#include "backend/internal/store/save.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "backend/platform/http/budget.h"
#include "backend/platform/http/recorder.h"
#include "backend/testing/support.h"

namespace scribbet::store {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using Kind = SaveOutcome::Kind;

// A body of size bytes that arrive in pieces of at most piece bytes, then
// end or fail with err; probe runs before every read.
class ProbeBody final : public http::Body {
 public:
  ProbeBody(size_t size, size_t piece, base::Error err, int64_t length,
            std::function<void()> probe = {})
      : size_(size),
        piece_(piece),
        err_(std::move(err)),
        length_(length),
        probe_(std::move(probe)) {}
  http::Awaitable<http::ReadResult> Read(std::span<char> buf) override {
    ++reads;
    if (probe_) probe_();
    if (sent_ == size_) co_return http::ReadResult{0, err_};
    size_t n = std::min({buf.size(), piece_, size_ - sent_});
    for (size_t i = 0; i < n; ++i) buf[i] = Byte(sent_ + i);
    sent_ += n;
    co_return http::ReadResult{n, {}};
  }
  int64_t Length() const override { return length_; }
  static char Byte(size_t i) { return static_cast<char>('a' + i % 26); }
  static std::string Content(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = Byte(i);
    return s;
  }
  int reads = 0;

 private:
  size_t size_, piece_, sent_ = 0;
  base::Error err_;
  int64_t length_;
  std::function<void()> probe_;
};

class SaveBodyTest : public testing::Test {
 protected:
  SaveOutcome Save(const std::string& name, http::Body& body,
                   http::MemoryBudget* budget = nullptr,
                   size_t limit = 4 << 20) {
    http::Request r;
    r.body = &body;
    r.budget = budget;
    return http::RunSync(SaveBody(dir_ / name, r, limit));
  }
  std::set<std::string> Names() const { return test::TreeNames(dir_.path()); }
  size_t TempFiles() const {
    size_t n = 0;
    for (const std::string& name : Names()) n += name.ends_with(".tmp");
    return n;
  }

  TempDir dir_;
};

TEST_F(SaveBodyTest, CreatedThenReplaced) {
  ProbeBody first(10, 3, {}, 10);
  EXPECT_EQ(Save("a.md", first).kind, Kind::kCreated);
  ProbeBody second(700 * 1024, 64 * 1024, {}, -1);
  SaveOutcome out = Save("a.md", second);
  EXPECT_EQ(out.kind, Kind::kReplaced);
  EXPECT_TRUE(out.Ok());
  EXPECT_TRUE(ReadFile(dir_ / "a.md") == ProbeBody::Content(700 * 1024));
  EXPECT_EQ(Names(), std::set<std::string>{"a.md"});
}

// A body as a client sends it: in bursts, with the client silent between
// them; a read that finds nothing waiting is where the save would wait for
// the client, and stall() runs there.
class BurstBody final : public http::Body {
 public:
  BurstBody(std::vector<size_t> bursts, std::function<void()> stall)
      : bursts_(std::move(bursts)), stall_(std::move(stall)) {
    for (size_t b : bursts_) size_ += b;
  }
  // Like the engine's: returns once bytes are waiting, or at the end.
  http::Awaitable<base::Error> Wait() override {
    arrive();
    co_return base::Error();
  }
  http::Awaitable<http::ReadResult> Read(std::span<char> buf) override {
    if (!arrive()) co_return http::ReadResult{};
    size_t n = std::min(buf.size(), waiting_);
    for (size_t i = 0; i < n; ++i) buf[i] = ProbeBody::Byte(sent_ + i);
    sent_ += n;
    waiting_ -= n;
    co_return http::ReadResult{n, {}};
  }
  int64_t Length() const override { return static_cast<int64_t>(size_); }
  size_t Size() const { return size_; }

 private:
  // Waits for the next burst when nothing is waiting; false at the end.
  bool arrive() {
    if (waiting_ == 0) {
      stall_();
      if (next_ == bursts_.size()) return false;
      waiting_ = bursts_[next_++];
    }
    return true;
  }

  std::vector<size_t> bursts_;
  std::function<void()> stall_;
  size_t size_ = 0, sent_ = 0, waiting_ = 0, next_ = 0;
};

// The body goes to the temporary file while it arrives, through buffers of
// at most a fixed size whatever the body's, and a save holds them (and their
// share of the budget) only while they hold bytes: a save waiting for its
// client holds none, or, when the client's last bursts happened to fill the
// pieces exactly, a few times what they brought.
TEST_F(SaveBodyTest, HoldsTheBudgetOnlyWhileItHoldsBytes) {
  http::MemoryBudget budget(16 * kSaveBufferBytes);
  struct Case {
    std::string name;
    std::vector<size_t> bursts;
    size_t mostWhileWaiting;
  };
  const Case cases[] = {
      // A trickle: every piece is written as it comes.
      {"trickle", std::vector<size_t>(50, 100), 0},
      // Bursts that fill the first read exactly.
      {"exact", std::vector<size_t>(20, 4096), 4 * 4096},
      // A fast upload: large bursts, in pieces of at most the fixed size.
      {"fast", std::vector<size_t>(4, 1 << 20), kSaveBufferBytes},
      {"mixed", {1 << 20, 100, 4096, 3, 1 << 20, 7}, kSaveBufferBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t mostUsed = 0, mostWaiting = 0, mostTemps = 0;
    BurstBody body(c.bursts, [&] {
      mostWaiting = std::max(mostWaiting, budget.Used());
      mostTemps = std::max(mostTemps, TempFiles());
    });
    SaveOutcome out = Save(c.name + ".md", body, &budget, 64 << 20);
    mostUsed = std::max(mostUsed, budget.TakePeak());
    EXPECT_EQ(out.kind, Kind::kCreated);
    EXPECT_LE(mostUsed, kSaveBufferBytes);
    EXPECT_LE(mostWaiting, c.mostWhileWaiting);
    EXPECT_EQ(mostTemps, 1u);  // written before the body ended
    EXPECT_EQ(budget.Used(), 0u);
    EXPECT_TRUE(ReadFile(dir_ / (c.name + ".md")) ==
                ProbeBody::Content(body.Size()));
  }
  // A small body takes what it holds.
  ProbeBody small(10, 10, {}, 10);
  EXPECT_EQ(Save("small.md", small, &budget).kind, Kind::kCreated);
  EXPECT_EQ(budget.TakePeak(), 10u);
}

TEST_F(SaveBodyTest, RefusedWhenTheBudgetIsSpent) {
  WriteFile(dir_ / "a.md", "old");
  http::MemoryBudget budget(kSaveBufferBytes);
  ASSERT_TRUE(budget.TryReserve(kSaveBufferBytes - 100));
  ProbeBody body(1000, 1000, {}, 1000);
  SaveOutcome out = Save("a.md", body, &budget);
  EXPECT_EQ(out.kind, Kind::kBusy);
  EXPECT_TRUE(out.cause.Is(base::ErrorKind::kBusy));
  EXPECT_EQ(body.reads, 0);  // nothing read: the answer closes
  EXPECT_EQ(budget.Used(), kSaveBufferBytes - 100);
  // What fits is still taken.
  ProbeBody fits(50, 50, {}, 50);
  EXPECT_EQ(Save("a.md", fits, &budget).kind, Kind::kReplaced);
  EXPECT_EQ(Names(), std::set<std::string>{"a.md"});
}

// The body decides first: a body that fails is a body error, whether the
// file could be written or not, and leaves nothing behind; a file that
// cannot be written is told only once the whole body came.
TEST_F(SaveBodyTest, TheBodyDecidesFirst) {
  WriteFile(dir_ / "a.md", "old");
  const size_t big = 2 * kSaveBufferBytes + 1;
  struct Case {
    std::string name;
    size_t size;
    base::Error err;
    int64_t length;
    Kind want;
    std::string cause;
    base::ErrorKind causeKind;
  };
  const std::string missing = dir_ / "nosub/a.md";
  const base::Error eof(base::ErrorKind::kEof, "unexpected EOF");
  const Case cases[] = {
      {"a.md", 100, eof, 500, Kind::kBodyError, "unexpected EOF",
       base::ErrorKind::kEof},
      // Fails after pieces went to the temporary file.
      {"a.md", big, eof, 3 << 20, Kind::kBodyError, "unexpected EOF",
       base::ErrorKind::kEof},
      {"nosub/a.md", 100, eof, 500, Kind::kBodyError, "unexpected EOF",
       base::ErrorKind::kEof},
      {"nosub/a.md", big, eof, -1, Kind::kBodyError, "unexpected EOF",
       base::ErrorKind::kEof},
      {"nosub/a.md",
       big,
       {},
       -1,
       Kind::kWriteError,
       "open " + missing + ": no such file or directory",
       base::ErrorKind::kNotFound},
      {"a.md",
       0,
       {},
       int64_t{1} << 40,
       Kind::kBodyError,
       "request body too large",
       base::ErrorKind::kTooLarge},
      {"a.md",
       (4 << 20) + 1,
       {},
       -1,
       Kind::kBodyError,
       "request body too large",
       base::ErrorKind::kTooLarge},
      {"nosub/a.md",
       (4 << 20) + 1,
       {},
       -1,
       Kind::kBodyError,
       "request body too large",
       base::ErrorKind::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    ProbeBody body(c.size, 100 * 1024, c.err, c.length);
    SaveOutcome out = Save(c.name, body);
    EXPECT_EQ(out.kind, c.want);
    EXPECT_EQ(out.cause.Message(), c.cause);
    EXPECT_TRUE(out.cause.Is(c.causeKind)) << int(out.cause.Kind());
    EXPECT_EQ(ReadFile(dir_ / "a.md"), "old");
    EXPECT_EQ(Names(), std::set<std::string>{"a.md"});
  }
}

// A folder renamed on disk while a save into it runs: the save fails as if
// the folder were gone, writes nothing to where it went, and removes its
// temporary file there through the folder it holds open.
TEST_F(SaveBodyTest, AFolderMovedAwayKeepsNothing) {
  fs::create_directory(dir_ / "notes");
  WriteFile(dir_ / "notes/a.md", "old");
  bool moved = false;
  const size_t size = 3 * kSaveBufferBytes;
  ProbeBody body(size, 64 * 1024, {}, static_cast<int64_t>(size), [&] {
    if (!moved && TempFiles() == 1) {
      fs::rename(dir_ / "notes", dir_ / "moved");
      moved = true;
    }
  });
  SaveOutcome out = Save("notes/a.md", body);
  ASSERT_TRUE(moved);
  EXPECT_EQ(out.kind, Kind::kWriteError);
  EXPECT_EQ(out.cause.Message(),
            "write " + (dir_ / "notes/a.md") + ": no such file or directory");
  EXPECT_EQ(Names(), (std::set<std::string>{"moved", "moved/a.md"}));
  EXPECT_EQ(ReadFile(dir_ / "moved/a.md"), "old");
}

}  // namespace
}  // namespace scribbet::store
