#include "backend/internal/files/note_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/internal/files/notes_render.h"
#include "backend/testing/support.h"

namespace scribbet::files {
namespace {

namespace fs = std::filesystem;

struct Folder {
  test::TempDir dir;
  void Put(const std::string& name, const std::string& content) {
    fs::create_directories(fs::path(dir / name).parent_path());
    test::WriteFile(dir / name, content);
  }
  // Rewritten with a time of its own, so that no stat stays the same.
  void Rewrite(const std::string& name, const std::string& content,
               time_t when) {
    Put(name, content);
    test::Touch(dir / name, when);
  }
  Listing List() {
    auto l = Walk(dir.path());
    EXPECT_TRUE(l.Ok());
    return l.Ok() ? *l : Listing{};
  }
};

// Kept scans are used at once in these tests: no settle window.
SearchLimits NoSettle() {
  SearchLimits l;
  l.settle = std::chrono::nanoseconds(0);
  return l;
}

std::string Links(NoteIndex& index, Folder& f, std::string_view name) {
  LinksAnswer a;
  if (index.Links(f.dir.path(), f.List(), name, nullptr, &a) != IndexOutcome::kOk)
    return "none";
  return LinksJSON(name, a);
}

// The four answers over a small folder, byte for byte.
TEST(NoteIndexTest, Answers) {
  Folder f;
  f.Put("a.md",
        "---\ntags: [food]\n---\n# A #food\n\nSyrup #food/sweet and `#code` "
        "[[b]] [[Missing]] [site](https://x.org).\n\n## Part \"two\"\n");
  f.Put("b.md", "Pancakes #food/sweet #Food. See [a](a.md#part).\n");
  f.Put("notes/c.md", "[[b|the b]] and [[a#A]] [[b]]\n");
  f.Put("img.png", "png");
  SearchIndex search(NoSettle());
  NoteIndex index(search);
  EXPECT_EQ(Links(index, f, "b.md"),
            "{\"name\":\"b.md\",\"outgoing\":[{\"target\":\"a.md\",\"text\":"
            "\"a\",\"line\":1,\"kind\":\"markdown\",\"resolved\":true}],"
            "\"backlinks\":[{\"name\":\"a.md\",\"line\":6,\"text\":\"Syrup "
            "#food/sweet and `#code` [[b]] [[Missing]] [site](https://x.org).\"},"
            "{\"name\":\"notes/c.md\",\"line\":1,\"text\":\"[[b|the b]] and "
            "[[a#A]] [[b]]\"}],\"truncated\":false}\n");
  EXPECT_EQ(Links(index, f, "a.md"),
            "{\"name\":\"a.md\",\"outgoing\":[{\"target\":\"b.md\",\"text\":"
            "\"b\",\"line\":6,\"kind\":\"wiki\",\"resolved\":true},{"
            "\"target\":\"Missing\",\"text\":\"Missing\",\"line\":6,\"kind\":"
            "\"wiki\",\"resolved\":false}],\"backlinks\":[{\"name\":\"b.md\","
            "\"line\":1,\"text\":\"Pancakes #food/sweet #Food. See "
            "[a](a.md#part).\"},{\"name\":\"notes/c.md\",\"line\":1,\"text\":"
            "\"[[b|the b]] and [[a#A]] [[b]]\"}],\"truncated\":false}\n");
  EXPECT_EQ(Links(index, f, "img.png"), "none");
  EXPECT_EQ(Links(index, f, "nothing.md"), "none");

  HeadingsAnswer h;
  ASSERT_EQ(index.Headings(f.dir.path(), f.List(), "a.md", nullptr, &h),
            IndexOutcome::kOk);
  EXPECT_EQ(HeadingsJSON("a.md", h),
            "{\"name\":\"a.md\",\"headings\":[{\"level\":1,\"text\":\"A "
            "#food\",\"line\":4},{\"level\":2,\"text\":\"Part \\\"two\\\"\","
            "\"line\":8}],\"truncated\":false}\n");
  EXPECT_EQ(index.Headings(f.dir.path(), f.List(), "nothing.md", nullptr, &h),
            IndexOutcome::kNotFound);

  // Tags by their lower case, each shown as first written.
  std::vector<TagCount> tags;
  bool truncated = true;
  ASSERT_EQ(index.Tags(f.dir.path(), f.List(), nullptr, &tags, &truncated),
            IndexOutcome::kOk);
  EXPECT_EQ(TagsJSON(tags, truncated),
            "{\"tags\":[{\"tag\":\"food\",\"count\":3},{\"tag\":\"food/sweet\","
            "\"count\":2}],\"truncated\":false}\n");

  // A tag's documents take the tags nested in it too, each line once.
  std::vector<TaggedDocument> docs;
  ASSERT_EQ(index.Tagged(f.dir.path(), f.List(), "#FOOD", nullptr, &docs,
                         &truncated),
            IndexOutcome::kOk);
  EXPECT_EQ(TaggedJSON("food", docs, truncated),
            "{\"tag\":\"food\",\"documents\":[{\"name\":\"a.md\",\"lines\":[{"
            "\"line\":2,\"text\":\"tags: [food]\"},{\"line\":4,\"text\":\"# A "
            "#food\"},{\"line\":6,\"text\":\"Syrup #food/sweet and `#code` "
            "[[b]] [[Missing]] [site](https://x.org).\"}]},{\"name\":\"b.md\","
            "\"lines\":[{\"line\":1,\"text\":\"Pancakes #food/sweet #Food. See "
            "[a](a.md#part).\"}]}],\"truncated\":false}\n");
  ASSERT_EQ(index.Tagged(f.dir.path(), f.List(), "food/sweet", nullptr, &docs,
                         &truncated),
            IndexOutcome::kOk);
  EXPECT_EQ(docs.size(), 2u);
  ASSERT_EQ(index.Tagged(f.dir.path(), f.List(), "foo", nullptr, &docs,
                         &truncated),
            IndexOutcome::kOk);
  EXPECT_TRUE(docs.empty());
}

// Every answer reads the folder as it is now: what another program wrote
// since the last answer is in the next one.
TEST(NoteIndexTest, AnswersFollowTheFiles) {
  Folder f;
  f.Put("a.md", "# A\n");
  f.Put("b.md", "nothing yet\n");
  SearchIndex search(NoSettle());
  NoteIndex index(search);
  EXPECT_NE(Links(index, f, "a.md").find("\"backlinks\":[]"), std::string::npos);
  f.Rewrite("b.md", "now [[a]] #new\n", 1'700'000'000);
  EXPECT_NE(Links(index, f, "a.md").find("{\"name\":\"b.md\",\"line\":1"),
            std::string::npos);
  f.Put("c.md", "and [[A]] too\n");
  EXPECT_NE(Links(index, f, "a.md").find("\"name\":\"c.md\""), std::string::npos);
  fs::remove(f.dir / "b.md");
  const std::string after = Links(index, f, "a.md");
  EXPECT_EQ(after.find("b.md"), std::string::npos);
  EXPECT_NE(after.find("c.md"), std::string::npos);
  // A document renamed away makes its backlinks unresolved links.
  fs::rename(f.dir / "a.md", f.dir / "z.md");
  EXPECT_NE(Links(index, f, "c.md").find("\"target\":\"A\",\"text\":\"A\",\"line\":1,"
                                         "\"kind\":\"wiki\",\"resolved\":false"),
            std::string::npos);
}

// A document changed after the walk that an answer is given for (its stat
// in the listing no longer its file's) is scanned again before its lines
// are shown: what the answer shows is what the file says now.
TEST(NoteIndexTest, ChangedSinceTheWalkScannedAgain) {
  Folder f;
  f.Put("a.md", "# A\n");
  f.Put("b.md", "see [[a]]\n");
  SearchIndex search(NoSettle());
  NoteIndex index(search);
  const Listing before = f.List();
  LinksAnswer first;
  ASSERT_EQ(index.Links(f.dir.path(), before, "a.md", nullptr, &first),
            IndexOutcome::kOk);
  ASSERT_EQ(first.backlinks.size(), 1u);
  EXPECT_EQ(first.backlinks[0].line.line, 1u);
  f.Rewrite("b.md", "moved\n\nnow here: [[a]]\n", 1'700'000'000);
  for (int i = 0; i < 2; ++i) {
    // Once with the stale listing, once with the one after.
    LinksAnswer a;
    ASSERT_EQ(index.Links(f.dir.path(), i == 0 ? before : f.List(), "a.md",
                          nullptr, &a),
              IndexOutcome::kOk);
    ASSERT_EQ(a.backlinks.size(), 1u) << i;
    EXPECT_EQ(a.backlinks[0].line.line, 3u) << i;
    EXPECT_EQ(a.backlinks[0].line.text, "now here: [[a]]") << i;
    EXPECT_FALSE(a.truncated) << i;
  }
  f.Rewrite("b.md", "#gone\n", 1'700'000'100);
  LinksAnswer none;
  ASSERT_EQ(index.Links(f.dir.path(), before, "a.md", nullptr, &none),
            IndexOutcome::kOk);
  EXPECT_TRUE(none.backlinks.empty());
  bool truncated = true;
  std::vector<TaggedDocument> tagged;
  ASSERT_EQ(index.Tagged(f.dir.path(), f.List(), "gone", nullptr, &tagged,
                         &truncated),
            IndexOutcome::kOk);
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0].name, "b.md");
}

// What the index keeps, changed a document at a time as notes change, gives
// the answers that an index made anew gives.
TEST(NoteIndexTest, KeptUpToDateAsIfMadeAnew) {
  Folder f;
  const std::vector<std::string> texts = {
      "[[a]] #x", "[[b]] [[c]] #x/y #Y", "[a](a.md) #y", "nothing", "[[a]] [[a]]\n[[b]]",
      "#X [[c|see c]]"};
  for (int i = 0; i < 6; ++i) f.Put(std::string(1, static_cast<char>('a' + i)) + ".md", texts[i]);
  SearchIndex kept(NoSettle());
  NoteIndex index(kept);
  uint64_t state = 42;
  const auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  for (int round = 0; round < 40; ++round) {
    const std::string name = std::string(1, static_cast<char>('a' + next(6))) + ".md";
    f.Rewrite(name, texts[next(texts.size())] + " " + std::to_string(round),
              1'700'000'000 + round);
    SearchIndex fresh(NoSettle());
    NoteIndex anew(fresh);
    for (const char* n : {"a.md", "b.md", "c.md"})
      EXPECT_EQ(Links(index, f, n), Links(anew, f, n)) << round << " " << n;
    std::vector<TagCount> got, want;
    bool t1, t2;
    ASSERT_EQ(index.Tags(f.dir.path(), f.List(), nullptr, &got, &t1), IndexOutcome::kOk);
    ASSERT_EQ(anew.Tags(f.dir.path(), f.List(), nullptr, &want, &t2), IndexOutcome::kOk);
    EXPECT_EQ(TagsJSON(got, t1), TagsJSON(want, t2)) << round;
    std::vector<TaggedDocument> d1, d2;
    ASSERT_EQ(index.Tagged(f.dir.path(), f.List(), "x", nullptr, &d1, &t1), IndexOutcome::kOk);
    ASSERT_EQ(anew.Tagged(f.dir.path(), f.List(), "x", nullptr, &d2, &t2), IndexOutcome::kOk);
    EXPECT_EQ(TaggedJSON("x", d1, t1), TaggedJSON("x", d2, t2)) << round;
  }
}

// Scans are kept under their stat, and serve the search too: a second
// scan reads nothing, a changed note is read again, and a note no longer
// listed is forgotten.
TEST(NoteIndexTest, ScansAreKeptUnderTheirStat) {
  Folder f;
  f.Put("a.md", "[[b]]\n");
  f.Put("b.md", "#t\n");
  SearchIndex search(NoSettle());
  Listing listing = f.List();
  const std::vector<size_t> docs = {0, 1};
  const Scans first = search.Scan(f.dir.path(), listing, docs, true);
  const Scans again = search.Scan(f.dir.path(), listing, docs, true);
  ASSERT_EQ(again.docs.size(), 2u);
  EXPECT_EQ(again.docs[0].scan, first.docs[0].scan);
  EXPECT_EQ(again.docs[1].scan, first.docs[1].scan);
  f.Rewrite("b.md", "#changed and more\n", 1'700'000'000);
  listing = f.List();
  const Scans changed = search.Scan(f.dir.path(), listing, docs, true);
  EXPECT_EQ(changed.docs[0].scan, first.docs[0].scan);
  ASSERT_NE(changed.docs[1].scan, nullptr);
  ASSERT_EQ(changed.docs[1].scan->tags.size(), 1u);
  EXPECT_EQ(changed.docs[1].scan->Of(changed.docs[1].scan->tags[0].tag),
            "changed");
  // The search finds what the scan read.
  EXPECT_EQ(search.Search(f.dir.path(), listing, "changed").results.size(), 1u);
  fs::remove(f.dir / "a.md");
  listing = f.List();
  const Scans fewer = search.Scan(f.dir.path(), listing, {0}, true);
  ASSERT_EQ(fewer.docs.size(), 1u);
  EXPECT_EQ(fewer.docs[0].scan, changed.docs[1].scan);
}

// Each bound cuts its list and says so; a scan's own cut shows too.
TEST(NoteIndexTest, BoundsCut) {
  Folder f;
  f.Put("a.md", "# 1\n# 2\n# 3\n[[b]] [[c]] [[d]] #x #y\n");
  f.Put("b.md", "[[a]]\n\n[[a]]\n");
  f.Put("c.md", "[[a]] #x\n#x\n#x\n");
  f.Put("d.md", std::string(300, 'w') + " [[a]] " + std::string(300, 'v') + "\n");
  IndexLimits limits;
  limits.maxOutgoing = 2;
  limits.maxBacklinks = 2;
  limits.maxTags = 1;
  limits.maxTaggedDocuments = 1;
  limits.maxTaggedLines = 2;
  limits.maxHeadings = 2;
  limits.lineChars = 10;
  SearchIndex search(NoSettle());
  NoteIndex index(search, limits);
  LinksAnswer a;
  ASSERT_EQ(index.Links(f.dir.path(), f.List(), "a.md", nullptr, &a),
            IndexOutcome::kOk);
  EXPECT_TRUE(a.truncated);
  EXPECT_EQ(a.outgoing.size(), 2u);
  ASSERT_EQ(a.backlinks.size(), 2u);
  EXPECT_EQ(a.backlinks[0].name, "b.md");
  EXPECT_EQ(a.backlinks[1].name, "b.md");
  // The line shown around the link, cut to lineChars characters.
  IndexLimits narrow;
  narrow.lineChars = 10;
  NoteIndex cut(search, narrow);
  LinksAnswer all;
  ASSERT_EQ(cut.Links(f.dir.path(), f.List(), "a.md", nullptr, &all),
            IndexOutcome::kOk);
  ASSERT_EQ(all.backlinks.size(), 4u);
  EXPECT_EQ(all.backlinks[3].name, "d.md");
  EXPECT_EQ(all.backlinks[3].line.text, "w [[a]] vv");
  std::vector<TagCount> tags;
  bool truncated = false;
  ASSERT_EQ(index.Tags(f.dir.path(), f.List(), nullptr, &tags, &truncated),
            IndexOutcome::kOk);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(tags.size(), 1u);
  std::vector<TaggedDocument> docs;
  ASSERT_EQ(index.Tagged(f.dir.path(), f.List(), "x", nullptr, &docs, &truncated),
            IndexOutcome::kOk);
  EXPECT_TRUE(truncated);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, "a.md");
  HeadingsAnswer h;
  ASSERT_EQ(index.Headings(f.dir.path(), f.List(), "a.md", nullptr, &h),
            IndexOutcome::kOk);
  EXPECT_TRUE(h.truncated);
  EXPECT_EQ(h.headings.size(), 2u);
}

TEST(NoteIndexTest, RefusedByTheMemoryBudget) {
  Folder f;
  f.Put("big.md", std::string(2 << 20, 'x') + " [[small]]");
  f.Put("small.md", "#t");
  SearchIndex search(NoSettle());
  NoteIndex index(search);
  http::MemoryBudget tight(1 << 20);
  LinksAnswer a;
  EXPECT_EQ(index.Links(f.dir.path(), f.List(), "small.md", &tight, &a),
            IndexOutcome::kRefused);
  EXPECT_EQ(tight.Used(), 0u);
  http::MemoryBudget roomy(64 << 20);
  ASSERT_EQ(index.Links(f.dir.path(), f.List(), "small.md", &roomy, &a),
            IndexOutcome::kOk);
  ASSERT_EQ(a.backlinks.size(), 1u);
  EXPECT_EQ(a.backlinks[0].name, "big.md");
  EXPECT_EQ(roomy.Used(), 0u);
}

// Answers and searches at once, while another program rewrites the notes:
// every answer is whole and names only what the folder held.
TEST(NoteIndexTest, ConcurrentAnswersWhileNotesChange) {
  // (Appended to, not joined with +, which GCC 12's -O3 warns of wrongly.)
  const auto note = [](int i) {
    std::string name = "n";
    name += std::to_string(i);
    name += ".md";
    return name;
  };
  Folder f;
  for (int i = 0; i < 20; ++i) {
    std::string text = "[[hub]] #t";
    text += std::to_string(i % 3);
    text += '\n';
    f.Put(note(i), text);
  }
  f.Put("hub.md", "# Hub\n");
  SearchIndex search(NoSettle());
  NoteIndex index(search);
  std::atomic<bool> done{false};
  std::atomic<int> answers{0};
  std::thread writer([&] {
    // Writes while answers are given: from the first answer on.
    while (answers.load() == 0) std::this_thread::yield();
    for (int round = 0; round < 30; ++round) {
      const std::string name = note(round % 20);
      f.Rewrite(name, round % 2 ? "no link\n" : "[[hub]] again #t9\n",
                1'700'000'000 + round);
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      do {
        const Listing listing = f.List();
        if (t % 2 == 0) {
          LinksAnswer a;
          EXPECT_EQ(index.Links(f.dir.path(), listing, "hub.md", nullptr, &a),
                    IndexOutcome::kOk);
          for (const Backlink& b : a.backlinks) EXPECT_EQ(b.name[0], 'n');
        } else {
          std::vector<TagCount> tags;
          bool truncated;
          EXPECT_EQ(index.Tags(f.dir.path(), listing, nullptr, &tags, &truncated),
                    IndexOutcome::kOk);
          static_cast<void>(search.Search(f.dir.path(), listing, "hub"));
        }
        ++answers;
      } while (!done.load());
    });
  }
  writer.join();
  for (std::thread& r : readers) r.join();
  EXPECT_GT(answers.load(), 0);
  // Once the writer is done, the answer is the folder's.
  LinksAnswer a;
  ASSERT_EQ(index.Links(f.dir.path(), f.List(), "hub.md", nullptr, &a),
            IndexOutcome::kOk);
  size_t linking = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string text = test::ReadFile(f.dir / note(i));
    linking += text.find("[[hub]]") != std::string::npos;
  }
  EXPECT_EQ(a.backlinks.size(), linking);
}

}  // namespace
}  // namespace scribbet::files
