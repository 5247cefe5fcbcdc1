#include "backend/internal/files/search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/base/text/utf8.h"
#include "backend/testing/support.h"

namespace scribbet::files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

struct Folder {
  TempDir dir;
  void Put(const std::string& name, const std::string& content) {
    fs::create_directories(fs::path(dir / name).parent_path());
    WriteFile(dir / name, content);
  }
  Listing List() {
    auto l = Walk(dir.path());
    EXPECT_TRUE(l.Ok());
    return l.Ok() ? *l : Listing{};
  }
};

std::vector<std::string> Names(const SearchResult& r) {
  std::vector<std::string> out;
  for (const Found& f : r.results) out.push_back(f.name);
  return out;
}

TEST(SearchTest, CaseFoldingBeyondASCII) {
  Folder f;
  f.Put("a.md", "Été à Paris\n");
  f.Put("b.md", "STRASSE\n");
  f.Put("c.md", "die Straße\n");
  f.Put("d.md", "\u212aelvin\n");
  f.Put("e.txt", "été, but no document\n");
  SearchIndex index;
  Listing l = f.List();
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"été", {"a.md"}},
      {"ÉTÉ", {"a.md"}},
      {"strasse", {"b.md", "c.md"}},
      {"ß", {"b.md", "c.md"}},
      {"STRAẞE", {"b.md", "c.md"}},
      {"kelvin", {"d.md"}},
      {"paris\n", {"a.md"}},
      {"nowhere", {}},
  };
  for (const Case& c : cases) {
    SearchResult r = index.Search(f.dir.path(), l, c.query);
    EXPECT_EQ(Names(r), c.names) << c.query;
    EXPECT_FALSE(r.truncated) << c.query;
  }
  // The line as written, not as folded.
  SearchResult r = index.Search(f.dir.path(), l, "STRASSE");
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[1].matches[0].text, "die Straße");
}

TEST(SearchTest, LinesAndNames) {
  Folder f;
  std::string longLine;
  for (int i = 0; i < 200; ++i) longLine += "ñandú ";
  f.Put("notes/plan-é.md", "first\r\nPlan B\r\nplan, plan and plan\r\n" +
                               longLine + "PLAN" + longLine + "\r\nlast");
  f.Put("other.md", "nothing here");
  f.Put("planning.md", "nothing either");
  SearchIndex index;
  SearchResult r = index.Search(f.dir.path(), f.List(), "plan");
  ASSERT_EQ(Names(r),
            (std::vector<std::string>{"notes/plan-é.md", "planning.md"}));
  const Found& doc = r.results[0];
  EXPECT_TRUE(doc.inName);
  ASSERT_EQ(doc.matches.size(), 3u);  // one per line
  EXPECT_EQ(doc.matches[0].line, 2);
  EXPECT_EQ(doc.matches[0].text, "Plan B");
  EXPECT_EQ(doc.matches[1].line, 3);
  EXPECT_EQ(doc.matches[1].text, "plan, plan and plan");
  EXPECT_EQ(doc.matches[2].line, 4);
  const std::string& cut = doc.matches[2].text;
  EXPECT_TRUE(base::text::ValidUtf8(cut));
  EXPECT_NE(cut.find("ñandú PLANñandú"), std::string::npos) << cut;
  EXPECT_EQ(base::text::RuneCount(cut), 240u);
  // Only the name holds it.
  EXPECT_TRUE(r.results[1].inName);
  EXPECT_TRUE(r.results[1].matches.empty());
  EXPECT_FALSE(r.truncated);
}

TEST(SearchTest, Bounds) {
  SearchLimits limits;
  limits.maxResults = 3;
  limits.maxLines = 2;
  limits.maxDocumentBytes = 100;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> docs;
    size_t results, lines;  // results given; lines of the first
    bool truncated;
  };
  const Case cases[] = {
      {"at the bounds",
       {{"a.md", "hit\nhit"}, {"b.md", "hit"}, {"c.md", "hit"}},
       3,
       2,
       false},
      {"too many documents",
       {{"a.md", "hit"}, {"b.md", "hit"}, {"c.md", "hit"}, {"d.md", "hit"}},
       3,
       1,
       true},
      {"too many lines", {{"a.md", "hit\nhit\nhit"}}, 1, 2, true},
      {"too large a document",
       {{"a.md", "hit"}, {"big.md", std::string(101, 'x') + "hit"}},
       1,
       1,
       true},
  };
  for (const Case& c : cases) {
    Folder f;
    for (const auto& [name, content] : c.docs) f.Put(name, content);
    SearchIndex index(limits);
    SearchResult r = index.Search(f.dir.path(), f.List(), "hit");
    ASSERT_EQ(r.results.size(), c.results) << c.what;
    EXPECT_EQ(r.results[0].matches.size(), c.lines) << c.what;
    EXPECT_EQ(r.truncated, c.truncated) << c.what;
  }
  // A truncated listing makes a truncated search.
  Folder f;
  f.Put("a.md", "hit");
  Listing l = f.List();
  l.truncated = true;
  EXPECT_TRUE(SearchIndex().Search(f.dir.path(), l, "hit").truncated);
}

TEST(SearchTest, ChangesOnDiskAreSeen) {
  Folder f;
  f.Put("a.md", "alpha one");
  f.Put("b.md", "alpha two");
  SearchIndex index;
  EXPECT_EQ(Names(index.Search(f.dir.path(), f.List(), "alpha")),
            (std::vector<std::string>{"a.md", "b.md"}));
  EXPECT_GT(index.CachedBytes(), 0u);

  // Rewritten in place with the same size and its mtime put back.
  struct stat st;
  ASSERT_EQ(::stat((f.dir / "a.md").c_str(), &st), 0);
  f.Put("a.md", "bravo one");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.dir / "a.md").c_str(), times, 0), 0);
  // Replaced by a rename, and a new one.
  f.Put("c.tmp", "bravo three");
  fs::rename(f.dir / "c.tmp", f.dir / "b.md");
  f.Put("d.md", "bravo four");
  EXPECT_EQ(Names(index.Search(f.dir.path(), f.List(), "bravo")),
            (std::vector<std::string>{"a.md", "b.md", "d.md"}));
  EXPECT_TRUE(index.Search(f.dir.path(), f.List(), "alpha").results.empty());

  // Removed: forgotten at the next search.
  size_t before = index.CachedBytes();
  fs::remove(f.dir / "d.md");
  EXPECT_EQ(index.Search(f.dir.path(), f.List(), "bravo").results.size(), 2u);
  EXPECT_LT(index.CachedBytes(), before);
}

// A rewrite the stat cannot tell apart (here: a listing taken before it) is
// still seen while the file is settling, because content read that soon
// after a change is never trusted; once settled, kept content is used.
TEST(SearchTest, ContentReadWhileSettlingIsReadAgain) {
  for (bool settling : {true, false}) {
    Folder f;
    f.Put("a.md", "alpha one");
    SearchLimits limits;
    if (!settling) limits.settle = std::chrono::nanoseconds(0);
    SearchIndex index(limits);
    Listing before = f.List();
    ASSERT_EQ(index.Search(f.dir.path(), before, "alpha").results.size(), 1u);
    f.Put("a.md", "bravo one");
    EXPECT_EQ(index.Search(f.dir.path(), before, "bravo").results.size(),
              settling ? 1u : 0u)
        << (settling ? "settling" : "settled");
  }
}

TEST(SearchTest, VanishedDocumentsAndTheCacheBound) {
  Folder f;
  f.Put("a.md", "word");
  f.Put("b.md", "word");
  Listing l = f.List();
  fs::remove(f.dir / "a.md");
  SearchLimits limits;
  limits.cacheBytes = 0;
  SearchIndex index(limits);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Names(index.Search(f.dir.path(), l, "word")),
              std::vector<std::string>{"b.md"});
  }
  EXPECT_EQ(index.CachedBytes(), 0u);
}

// Warming reads what a search would, so the search after it uses the kept
// content (here: the content from before a rewrite that the listing taken
// before it hides, so the new text is not found); the bound holds, and a
// warming still running when the index goes is waited for.
TEST(SearchTest, WarmingKeepsTheDocuments) {
  Folder f;
  f.Put("a.md", "alpha one");
  f.Put("b.md", std::string(5000, 'b'));
  SearchLimits limits;
  limits.settle = std::chrono::nanoseconds(0);
  SearchIndex index(limits);
  Listing before = f.List();
  index.Warm(f.dir.path(), before);
  EXPECT_GT(index.CachedBytes(), 5000u);
  f.Put("a.md", "bravo one");
  EXPECT_TRUE(index.Search(f.dir.path(), before, "bravo").results.empty());

  limits.cacheBytes = 1000;
  SearchIndex small(limits);
  small.Warm(f.dir.path(), f.List());
  EXPECT_GT(small.CachedBytes(), 0u);
  EXPECT_LE(small.CachedBytes(), 1000u);

  {
    SearchIndex background;
    background.WarmInBackground(f.dir.path(), f.List());
    EXPECT_EQ(background.Search(f.dir.path(), f.List(), "bravo").results.size(),
              1u);
  }
}

// Searches on several threads while a writer replaces documents: every line
// found is one whole version.
TEST(SearchConcurrencyTest, SearchesDuringRewrites) {
  Folder f;
  for (int i = 0; i < 20; ++i)
    f.Put("doc" + std::to_string(i) + ".md", "version 0 word\n");
  SearchIndex index;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    for (int v = 1; v <= 200; ++v) {
      std::string tmp = f.dir / ".tmp";
      WriteFile(tmp, "version " + std::to_string(v % 10) + " word\n");
      fs::rename(tmp, f.dir / ("doc" + std::to_string(v % 20) + ".md"));
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        SearchResult r = index.Search(f.dir.path(), f.List(), "WORD");
        for (const Found& found : r.results) {
          for (const LineMatch& m : found.matches) {
            if (m.text.size() != 14 || !m.text.starts_with("version ") ||
                !m.text.ends_with(" word"))
              ++bad;
          }
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

std::string Describe(const SearchResult& r) {
  std::string out = r.truncated ? "truncated\n" : "";
  for (const Found& f : r.results) {
    out += f.name + (f.inName ? " (name)" : "") + "\n";
    for (const LineMatch& m : f.matches) {
      // Appended piece by piece: GCC 12 warns of "literal" + a temporary
      // (-Wrestrict, a false alarm) in Release.
      out += "  ";
      out += std::to_string(m.line) + ": " + m.text + " @";
      for (const Range& h : m.hits) {
        out += ' ';
        out += std::to_string(h.start) + "-" + std::to_string(h.end);
      }
      out += "\n";
    }
  }
  return out;
}

// A document read for the search and the same document kept from an
// earlier one give the same answer, to the hit, whichever way each is
// searched (as written or folded), with every stat in the listing or only
// the links'.
TEST(SearchTest, ReadAnewAndKeptAgree) {
  Folder f;
  std::string longLine = std::string(200, 'a') + "quokka" +
                         std::string(114, 'b') + "QUOKKA" +
                         std::string(300, 'c');
  f.Put("ascii.md", "Quokka in the garden\nno match\nQUOKKA and quokka\n");
  f.Put("kelvin.md", "\u212aelvin and kelvin\n");
  f.Put("strasse.md", "Die Straße, die STRASSE\n\u017ftraße\n");
  f.Put("turkish.md", "İstanbul ısı Isparta\n");
  f.Put("accents.md", "Été à Paris, ÉTÉ 🙂 été\n");
  f.Put("ligature.md", "the \ufb01le and the \ufb06ar\n");
  f.Put("crlf.md", "line one\r\nQuokka line\r\n");
  f.Put("long.md", "first\n" + longLine + "\n");
  f.Put("invalid.md", "bad \xff bytes quokka \xfe\n");
  f.Put("overview.md", "Die ÜBERSICHT\nno match\nDie Über\u017ficht\n");
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"quokka", {"ascii.md", "crlf.md", "invalid.md", "long.md"}},
      {"kelvin", {"kelvin.md"}},
      {"k",
       {"ascii.md", "crlf.md", "invalid.md", "kelvin.md", "long.md",
        "turkish.md"}},
      {"strasse", {"strasse.md"}},
      {"ß", {"strasse.md"}},
      {"STRAẞE", {"strasse.md"}},
      {"sst", {}},
      {"file", {"ligature.md"}},
      {"star", {"ligature.md"}},
      // Full case folding as utf8proc does it: İ folds to "i" with a dot
      // above, so "istanbul" is not found in "İstanbul", and the dotless
      // ı stays itself.
      {"istanbul", {}},
      {"İSTANBUL", {"turkish.md"}},
      {"i\u0307stanbul", {"turkish.md"}},
      {"ı", {"turkish.md"}},
      {"isparta", {"turkish.md"}},
      {"été", {"accents.md"}},
      {"🙂 ÉTÉ", {"accents.md"}},
      {"one\r\nquokka", {"crlf.md"}},
      {"bytes", {"invalid.md"}},
      // Beyond ASCII with an ASCII part, which a document without it is
      // ruled out by: the long s folds into it.
      {"übersicht", {"overview.md"}},
      {"quökka", {}},
  };
  for (WalkStats stats : {WalkStats::kEvery, WalkStats::kLinks}) {
    SearchLimits limits;
    limits.settle = std::chrono::nanoseconds(0);
    SearchIndex index(limits);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.query);
      auto listing = Walk(f.dir.path(), {}, nullptr, stats);
      ASSERT_TRUE(listing.Ok());
      SearchIndex fresh(limits);
      SearchResult anew = fresh.Search(f.dir.path(), *listing, c.query);
      EXPECT_EQ(Names(anew), c.names);
      // Kept by the first search of index, used by the second.
      index.Search(f.dir.path(), *listing, c.query);
      ASSERT_GT(index.CachedBytes(), 0u);
      EXPECT_EQ(Describe(index.Search(f.dir.path(), *listing, c.query)),
                Describe(anew));
    }
  }
}

// Hits are given in UTF-16 code units of the text shown: every one on the
// line, a character past the BMP counting two, and cut where the text is.
TEST(SearchTest, HitsInTheTextShown) {
  Folder f;
  f.Put("a.md", "Été à Lyon, ÉTÉ 🙂 été\n");
  f.Put("b.md", std::string(200, 'a') + "quokka" + std::string(114, 'b') +
                    "QUOKKA" + std::string(300, 'c'));
  f.Put("c.md", "ß and SS\n");
  SearchIndex index;
  struct Case {
    std::string query;
    std::vector<Range> hits;
  };
  const Case cases[] = {
      {"ÉTÉ", {{0, 3}, {12, 15}, {19, 22}}},
      // 117 characters before the hit, and the second hit cut at the
      // 240th.
      {"Quokka", {{117, 123}, {237, 240}}},
      // Both halves of the folded "ß" are one hit on it.
      {"s", {{0, 1}, {6, 7}, {7, 8}}},
  };
  for (const Case& c : cases) {
    SearchResult r = index.Search(f.dir.path(), f.List(), c.query);
    ASSERT_EQ(r.results.size(), 1u) << c.query;
    ASSERT_EQ(r.results[0].matches.size(), 1u) << c.query;
    EXPECT_EQ(r.results[0].matches[0].hits, c.hits) << c.query;
  }
}

// A document rewritten after the listing was taken: read anew, its new
// content is found; kept under the listing's stat, the lines found in it
// are read back from the file, which has changed, so it is searched again.
TEST(SearchTest, RewrittenAfterTheListing) {
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "read anew");
    Folder f;
    f.Put("a.md", "alpha word\n");
    SearchLimits limits;
    limits.settle = std::chrono::nanoseconds(0);
    SearchIndex index(limits);
    Listing before = f.List();
    if (kept) index.Warm(f.dir.path(), before);
    f.Put("a.md", "omega word, longer\n");
    SearchResult r = index.Search(f.dir.path(), before, "word");
    ASSERT_EQ(r.results.size(), 1u);
    ASSERT_EQ(r.results[0].matches.size(), 1u);
    EXPECT_EQ(r.results[0].matches[0].text, "omega word, longer");
  }
}

// Without the walk's stat a document is read in growing pieces into one
// buffer: a hit across the end of the first read, or in the very last
// bytes, is found with its line as with the stat known.
TEST(SearchTest, HitsAcrossTheFirstRead) {
  constexpr size_t kFirstRead = 64 * 1024;
  Folder f;
  f.Put("across.md", std::string(kFirstRead - 3, 'x') + "\nquokka\n");
  f.Put("end.md", std::string(kFirstRead, 'y') + "\nQuökka");
  f.Put("twice.md", std::string(2 * kFirstRead + 1, 'z') + "\nquÖkka\n");
  for (WalkStats stats : {WalkStats::kEvery, WalkStats::kLinks}) {
    auto listing = Walk(f.dir.path(), {}, nullptr, stats);
    ASSERT_TRUE(listing.Ok());
    for (const char* query : {"quokka", "QUÖKKA"}) {
      SCOPED_TRACE(query);
      SearchResult r = SearchIndex().Search(f.dir.path(), *listing, query);
      std::vector<std::string> want = {"across.md"};
      if (std::string_view(query) != "quokka") want = {"end.md", "twice.md"};
      EXPECT_EQ(Names(r), want);
      const std::vector<Range> first = {{0, 6}};
      for (const Found& found : r.results) {
        ASSERT_EQ(found.matches.size(), 1u) << found.name;
        EXPECT_EQ(found.matches[0].line, 2) << found.name;
        EXPECT_EQ(found.matches[0].hits, first) << found.name;
      }
    }
  }
}

// Without the walk's stat a document's size is learnt as it is read: one
// too large is left out, and the answer says so.
TEST(SearchTest, TooLargeWithoutAStat) {
  Folder f;
  f.Put("big.md", std::string(3 << 20, 'x') + " hit");
  f.Put("small.md", "hit");
  SearchLimits limits;
  limits.maxDocumentBytes = 2 << 20;
  auto listing = Walk(f.dir.path(), {}, nullptr, WalkStats::kLinks);
  ASSERT_TRUE(listing.Ok());
  SearchResult r = SearchIndex(limits).Search(f.dir.path(), *listing, "hit");
  EXPECT_EQ(Names(r), std::vector<std::string>{"small.md"});
  EXPECT_TRUE(r.truncated);
}

// Documents past the buffers a thread keeps, read anew by every search
// (nothing is kept): however many searches run at once, what they hold for
// them stays within readBytes, and each still finds every document.
TEST(SearchConcurrencyTest, ReadsAnewAreBoundedAcrossSearches) {
  Folder f;
  constexpr size_t kDocBytes = 3 << 19;  // 1.5 MiB
  constexpr int kDocs = 12;
  for (int i = 0; i < kDocs; ++i)
    f.Put(std::string("d").append(std::to_string(i)).append(".md"),
          std::string(kDocBytes, 'x') + "\nthe Needle\n");
  SearchLimits limits;
  limits.cacheBytes = 0;
  limits.readBytes = 4 << 20;  // two documents at once
  SearchIndex index(limits);
  const Listing statted = f.List();
  auto unstatted = Walk(f.dir.path(), {}, nullptr, WalkStats::kLinks);
  ASSERT_TRUE(unstatted.Ok());
  http::MemoryBudget budget(64 << 20);
  std::atomic<int> wrong{0};
  std::vector<std::thread> searches;
  for (int t = 0; t < 8; ++t) {
    searches.emplace_back([&, t] {
      const Listing& l = t % 2 ? statted : *unstatted;
      SearchResult r = index.Search(f.dir.path(), l, "needle",
                                    SearchIndex::Keep::kInBackground, &budget);
      if (r.refused || r.results.size() != kDocs ||
          r.results[0].matches.at(0).line != 2)
        ++wrong;
    });
  }
  for (std::thread& s : searches) s.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(index.ReadPeak(), limits.readBytes);
  EXPECT_GE(index.ReadPeak(), kDocBytes);
  EXPECT_EQ(budget.Used(), 0u);
}

// A memory budget too small for one document's buffer ends the search,
// refused, and leaves nothing taken; the next search with room answers.
TEST(SearchTest, RefusedByTheMemoryBudget) {
  Folder f;
  f.Put("big.md", std::string(2 << 20, 'x') + " hit");
  f.Put("small.md", "hit");
  for (const char* query : {"hit", "h\u00eet"}) {
    SearchIndex index;
    http::MemoryBudget tight(1 << 20);
    SearchResult r = index.Search(f.dir.path(), f.List(), query,
                                  SearchIndex::Keep::kBeforeReturning, &tight);
    EXPECT_TRUE(r.refused) << query;
    EXPECT_TRUE(r.results.empty()) << query;
    EXPECT_EQ(tight.Used(), 0u) << query;
  }
  http::MemoryBudget roomy(64 << 20);
  SearchIndex index;
  SearchResult r = index.Search(f.dir.path(), f.List(), "hit",
                                SearchIndex::Keep::kBeforeReturning, &roomy);
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(Names(r), (std::vector<std::string>{"big.md", "small.md"}));
  EXPECT_EQ(roomy.Used(), 0u);
}

}  // namespace
}  // namespace scribbet::files

namespace scribbet::files {
namespace {

// A search that has used up its processor time ends with what it found,
// truncated; one whose client has gone ends too, keeping nothing it read.
TEST(SearchTest, EndsWhenSpentOrCancelled) {
  Folder f;
  for (int i = 0; i < 40; ++i)
    f.Put(std::string("n").append(std::to_string(100 + i)).append(".md"),
          "a hit here\n");
  {
    SearchLimits limits;
    limits.cpuTime = std::chrono::nanoseconds(0);
    SearchResult r = SearchIndex(limits).Search(f.dir.path(), f.List(), "hit");
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(r.truncated);
    EXPECT_LT(r.results.size(), 40u);
  }
  {
    SearchIndex index;
    SearchStop stop;
    stop.Cancel();
    SearchResult r =
        index.Search(f.dir.path(), f.List(), "hit",
                     SearchIndex::Keep::kBeforeReturning, nullptr, &stop);
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(r.results.empty());
    EXPECT_EQ(index.CachedBytes(), 0u);
  }
  SearchStop running;
  SearchResult r = SearchIndex().Search(f.dir.path(), f.List(), "hit",
                                        SearchIndex::Keep::kBeforeReturning,
                                        nullptr, &running);
  EXPECT_FALSE(r.stopped);
  EXPECT_EQ(r.results.size(), 40u);
}

// The query that made matching quadratic (a run of dashes around one
// letter, over a document of dashes) gives the same answers as any other.
TEST(SearchTest, RepeatedBytesAnswerAsAnyQuery) {
  Folder f;
  const std::string dashes(200'000, '-');
  f.Put("run.md", dashes + "\n");
  f.Put("hit.md", dashes.substr(0, 5000) + "x" + dashes.substr(0, 5000) + "\n");
  const std::string query =
      std::string(3000, '-') + "X" + std::string(3000, '-');
  for (const char* q : {"ascii", "beyond"}) {
    const std::string text =
        std::string(q) == "ascii" ? query : query + "\u00e9";
    SearchResult r = SearchIndex().Search(f.dir.path(), f.List(), text);
    if (std::string(q) == "ascii") {
      ASSERT_EQ(Names(r), std::vector<std::string>{"hit.md"});
      EXPECT_EQ(r.results[0].matches.at(0).line, 1);
    } else {
      EXPECT_TRUE(r.results.empty());
    }
  }
}

}  // namespace
}  // namespace scribbet::files

namespace scribbet::files {
namespace {

// Documents searched window by window give what the whole gives: every
// line and hit, line numbers counted across windows, folding (characters
// that fold to another length) cut by no window, hits that reach into the
// next window, and the search ends after as many lines as it would.
TEST(SearchTest, WindowsGiveWhatTheWholeGives) {
  Folder f;
  std::mt19937 rng(7);
  const std::vector<std::string> words = {
      "quokka", "QUOKKA", "Straße", "STRASSE", "\u212aelvin", "kelvin",
      "été",    "ÉTÉ",    "plain",  "words",   "\u017ftar",   "🙂",
      "and",    "the",    "x",      "\ufb01le"};
  for (int d = 0; d < 6; ++d) {
    std::string text;
    for (int line = 0; line < 400; ++line) {
      for (size_t w = 0, n = rng() % 9; w < n; ++w)
        text += words[rng() % words.size()] + " ";
      text += d % 2 ? "\r\n" : "\n";
    }
    f.Put("doc" + std::to_string(d) + ".md", text);
  }
  SearchLimits whole;
  whole.maxLines = 50;
  whole.windowedAbove = 0;
  SearchLimits windowed = whole;
  windowed.windowedAbove = 1;
  windowed.windowBytes = 256;
  const Listing l = f.List();
  for (const char* query :
       {"quokka", "strasse", "ß", "kelvin", "k", "été", "star", "file",
        "and the", "e \u00e9", "\n", "words and", "🙂 ", "x x"}) {
    SCOPED_TRACE(query);
    const SearchResult a = SearchIndex(whole).Search(f.dir.path(), l, query);
    const SearchResult b = SearchIndex(windowed).Search(f.dir.path(), l, query);
    EXPECT_EQ(Describe(b), Describe(a));
  }
  // A line longer than a window: its first hit has the right number.
  f.Put("long.md", "one\ntwo\n" + std::string(5000, 'a') + " quokka\nend\n");
  SearchResult r =
      SearchIndex(windowed).Search(f.dir.path(), f.List(), "quokka");
  bool seen = false;
  for (const Found& found : r.results) {
    if (found.name != "long.md") continue;
    seen = true;
    ASSERT_FALSE(found.matches.empty());
    EXPECT_EQ(found.matches[0].line, 3);
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace scribbet::files
