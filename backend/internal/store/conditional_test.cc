#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/internal/store/commit.h"
#include "backend/internal/store/replacement.h"
#include "backend/internal/store/tags.h"
#include "backend/platform/http/recorder.h"
#include "backend/testing/support.h"

namespace scribbet::store {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using Kind = SaveOutcome::Kind;

Precondition IfMatch(std::string tag) { return Precondition{tag, {}, {}}; }
Precondition CreateOnly() { return Precondition{{}, "*", {}}; }

// One writer's save in its two steps: the body written to the temporary
// file, then the commit.
struct Writer {
  Writer(std::string c, Precondition p)
      : content(std::move(c)), precondition(std::move(p)) {}

  std::string content;
  Precondition precondition;
  Replacement file;
  SaveOutcome outcome;

  void Write(const std::string& path) {
    ASSERT_TRUE(file.Begin(path, precondition.CreateOnly()).Ok());
    ASSERT_TRUE(file.Append(content).Ok());
  }
  void Commit() { outcome = http::RunSync(store::Commit(file, precondition)); }
};

// Two writers racing on one document, in every order of their steps: each
// commit is judged against the document as the commits before it left it,
// whatever was written meanwhile.
TEST(ConditionalSaveTest, RaceInEveryInterleaving) {
  const std::string old = "old\n";
  const std::string t0 = TagOfBytes(old);
  struct Case {
    std::string name;
    bool exists;  // the document is there at the start
    Precondition a, b;
  };
  const Case cases[] = {
      {"both on the tag read", true, IfMatch(t0), IfMatch(t0)},
      {"one on a stale tag", true, IfMatch(t0), IfMatch(TagOfBytes("x"))},
      {"one unconditional", true, IfMatch(t0), Precondition{}},
      {"any document", true, IfMatch("*"), IfMatch(t0)},
      {"both create", false, CreateOnly(), CreateOnly()},
      {"create beside unconditional", false, CreateOnly(), Precondition{}},
  };
  // The six orders of A1 < A2 and B1 < B2 (1: written, 2: committed).
  const std::vector<std::string> orders = {"AABB", "ABAB", "ABBA",
                                           "BAAB", "BABA", "BBAA"};
  for (const Case& c : cases) {
    for (const std::string& order : orders) {
      SCOPED_TRACE(c.name + " " + order);
      TempDir dir;
      const std::string path = dir / "a.md";
      if (c.exists) WriteFile(path, old);
      Writer a("A's version\n", c.a);
      Writer b("B's version\n", c.b);
      // What the document holds, as the commits go, and what each should
      // get: judged by hand against that.
      std::optional<std::string> now;
      if (c.exists) now = old;
      std::set<char> begun;
      for (char step : order) {
        Writer& w = step == 'A' ? a : b;
        if (begun.insert(step).second) {
          w.Write(path);
          continue;
        }
        DocumentState state;
        state.named = state.exists = now.has_value();
        if (now) state.tag = TagOfBytes(*now);
        const Verdict want = Judge(w.precondition, state);
        w.Commit();
        switch (want) {
          case Verdict::kMet:
            EXPECT_EQ(w.outcome.kind, now ? Kind::kReplaced : Kind::kCreated);
            EXPECT_EQ(w.outcome.tag, TagOfBytes(w.content));
            now = w.content;
            break;
          case Verdict::kFailed:
            EXPECT_EQ(w.outcome.kind, Kind::kFailed);
            break;
          case Verdict::kTaken:
            EXPECT_EQ(w.outcome.kind, Kind::kTaken);
            break;
        }
      }
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(ReadFile(path), *now);
      // Exactly one of two saves on the same tag wins.
      if (c.name == "both on the tag read" || c.name == "both create") {
        EXPECT_NE(a.outcome.Ok(), b.outcome.Ok());
      }
      EXPECT_EQ(test::TreeNames(dir.path()), std::set<std::string>{"a.md"});
    }
  }
}

// The lock spans the check and the rename: a save that comes while another
// holds it, checked and about to rename, waits, and is then judged against
// what that one wrote.
TEST(ConditionalSaveConcurrencyTest, TheCheckAndTheRenameAreOneStep) {
  TempDir dir;
  const std::string path = dir / "a.md";
  WriteFile(path, "old\n");
  const std::string t0 = TagOfBytes("old\n");
  Writer a("A's version\n", IfMatch(t0));
  Writer b("B's version\n", IfMatch(t0));
  a.Write(path);
  b.Write(path);
  std::atomic<bool> bDone{false};
  bool bDoneEarly = true;
  std::thread other;
  SetCommitHookForTest([&] {
    SetCommitHookForTest({});  // A's commit only
    other = std::thread([&] {
      b.Commit();
      bDone = true;
    });
    // B cannot finish while A holds the lock; give it the time it would
    // need if it could.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bDoneEarly = bDone.load();
  });
  a.Commit();
  other.join();
  EXPECT_FALSE(bDoneEarly);
  EXPECT_EQ(a.outcome.kind, Kind::kReplaced);
  EXPECT_EQ(b.outcome.kind, Kind::kFailed);
  EXPECT_EQ(ReadFile(path), "A's version\n");
  EXPECT_EQ(test::TreeNames(dir.path()), std::set<std::string>{"a.md"});
}

// Many saves carrying one tag at once: exactly one wins.
TEST(ConditionalSaveConcurrencyTest, OfManyOnOneTagExactlyOneWins) {
  TempDir dir;
  const std::string path = dir / "a.md";
  WriteFile(path, "old\n");
  const std::string t0 = TagOfBytes("old\n");
  constexpr int kWriters = 12;
  std::vector<std::unique_ptr<Writer>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<Writer>(
        "version " + std::to_string(i) + "\n", IfMatch(t0)));
    writers.back()->Write(path);
  }
  std::vector<std::thread> threads;
  for (auto& w : writers) threads.emplace_back([&w] { w->Commit(); });
  for (std::thread& t : threads) t.join();
  int won = 0;
  std::string winner;
  for (auto& w : writers) {
    if (w->outcome.Ok()) {
      ++won;
      winner = w->content;
    } else {
      EXPECT_EQ(w->outcome.kind, Kind::kFailed);
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(ReadFile(path), winner);
  EXPECT_EQ(test::TreeNames(dir.path()), std::set<std::string>{"a.md"});
}

// Saves that come while a batch is committed wait, and commit together as
// the next batch, in the order they came: each judged against what those
// before it left, as if each had been renamed in turn, though only the last
// that holds reaches the disk.
TEST(ConditionalSaveConcurrencyTest, ABatchJudgesEachOnWhatCameBefore) {
  TempDir dir;
  const std::string path = dir / "a.md";
  WriteFile(path, "old\n");
  const std::string t0 = TagOfBytes("old\n");
  Writer first("first\n", Precondition{});
  struct Queued {
    std::string content;
    Precondition precondition;
    Kind want;
  };
  const Queued queued[] = {
      {"stale\n", IfMatch(t0), Kind::kFailed},  // first replaced it
      {"on first\n", IfMatch(TagOfBytes("first\n")), Kind::kReplaced},
      {"again on first\n", IfMatch(TagOfBytes("first\n")), Kind::kFailed},
      {"plain\n", Precondition{}, Kind::kReplaced},
      {"on plain\n", IfMatch(TagOfBytes("plain\n")), Kind::kReplaced},
      {"new name\n", CreateOnly(), Kind::kTaken},
  };
  std::vector<std::unique_ptr<Writer>> writers;
  for (const Queued& q : queued)
    writers.push_back(std::make_unique<Writer>(q.content, q.precondition));
  first.Write(path);
  for (auto& w : writers) w->Write(path);

  std::vector<std::thread> threads;
  SetCommitHookForTest([&] {
    SetCommitHookForTest({});  // the first batch only
    for (size_t i = 0; i < writers.size(); ++i) {
      threads.emplace_back([&, i] { writers[i]->Commit(); });
      // One at a time, so that they queue in this order.
      for (int wait = 0; CommitsWaitingForTest() <= i && wait < 10'000; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(CommitsWaitingForTest(), i + 1);
    }
  });
  first.Commit();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(first.outcome.kind, Kind::kReplaced);
  for (size_t i = 0; i < writers.size(); ++i) {
    EXPECT_EQ(writers[i]->outcome.kind, queued[i].want) << queued[i].content;
    if (writers[i]->outcome.Ok()) {
      EXPECT_EQ(writers[i]->outcome.tag, TagOfBytes(queued[i].content));
    }
  }
  EXPECT_EQ(ReadFile(path), "on plain\n");
  EXPECT_EQ(test::TreeNames(dir.path()), std::set<std::string>{"a.md"});
}

}  // namespace
}  // namespace scribbet::store
