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

}  // namespace
}  // namespace scribbet::store
