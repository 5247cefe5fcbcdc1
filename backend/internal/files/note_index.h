#pragma once

// The folder's index of links, tags and headings: what a document links to
// and what links to it, every tag with its uses and the documents that use
// one, a document's headings. The documents' scans are the search's
// (SearchIndex::Scan), so one read of a document serves both and every
// answer is current; the index keeps what they add up to (where each link
// leads, what links to each file, the tags), worked out again for a
// document only when its scan changes, and for all when the folder's names
// do. The lines shown are read from the files as they stand.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/files/link_resolver.h"
#include "backend/internal/files/search.h"
#include "backend/internal/files/walk.h"
#include "backend/platform/http/budget.h"

namespace scribbet::files {

struct IndexLimits {
  size_t maxOutgoing = 1000;  // links of one document
  size_t maxBacklinks = 1000;  // lines that link to one document
  size_t maxTags = 10'000;  // tags of the folder
  size_t maxTaggedDocuments = 1000;
  size_t maxTaggedLines = 10;  // of each document
  size_t maxHeadings = 2000;
  size_t lineChars = 240;  // of a line shown, around what it is shown for
};

// A line of a document, as shown: its number (from 1) and its text.
struct ShownLine {
  uint32_t line = 0;
  std::string text;
};

struct OutgoingLink {
  std::string target;  // the name it leads to, or the target as written
  std::string text;
  uint32_t line = 0;
  bool wiki = false;
  bool resolved = false;
};

struct Backlink {
  std::string name;  // of the linking document
  ShownLine line;
};

struct LinksAnswer {
  std::vector<OutgoingLink> outgoing;  // in the order of the text
  std::vector<Backlink> backlinks;     // by name, then line
  bool truncated = false;
};

struct TagCount {
  std::string tag;  // as first written, in name order
  size_t count = 0;  // uses, in every document
};

struct TaggedDocument {
  std::string name;
  std::vector<ShownLine> lines;
};

struct HeadingsAnswer {
  struct Heading {
    int level = 0;
    std::string text;
    uint32_t line = 0;
  };
  std::vector<Heading> headings;
  bool truncated = false;
};

// How an answer went.
enum class IndexOutcome {
  kOk,
  kNotFound,  // no document of that name is listed
  kRefused,   // the memory budget refused (as a search's 503)
};

class NoteIndex {
 public:
  explicit NoteIndex(SearchIndex& search, IndexLimits limits = {});
  ~NoteIndex();

  // The answers for a listing that a walk of root gave at the start of the
  // request (WalkStats::kLinks will do). Safe from several threads at
  // once; they block on the file system and work on every processor.
  IndexOutcome Links(const std::string& root, const Listing& listing,
                     std::string_view name, http::MemoryBudget* budget,
                     LinksAnswer* out);
  IndexOutcome Tags(const std::string& root, const Listing& listing,
                    http::MemoryBudget* budget, std::vector<TagCount>* out,
                    bool* truncated);
  // The documents that use tag (case ignored, "#" before it or not) or a
  // tag nested in it ("a" finds "a/b").
  IndexOutcome Tagged(const std::string& root, const Listing& listing,
                      std::string_view tag, http::MemoryBudget* budget,
                      std::vector<TaggedDocument>* out, bool* truncated);
  IndexOutcome Headings(const std::string& root, const Listing& listing,
                        std::string_view name, http::MemoryBudget* budget,
                        HeadingsAnswer* out);

  // The stats the walk for an answer is best made with: none before the
  // folder was first read whole (each document is then read, and its
  // stat taken from the open file), every one after (a directory's stats
  // come cheaper than one at a time).
  WalkStats StatsToWalk() const;

 private:
  struct Graph;
  // The graph for listing, current, with mu_ held in *lock; null when the
  // memory budget refused the reads. When the listing's names and stats
  // are those the graph was last brought up to date with, and every
  // document had settled then, nothing is read; else the documents are
  // scanned (SearchIndex::Scan: read again only where changed) and the
  // graph brought up to date with them. Again (for an answer whose lines
  // showed documents changed, scanned again since), the graph as it is
  // while the names are the listing's.
  Graph* current(const std::string& root, const Listing& listing,
                 const std::vector<size_t>& docs, http::MemoryBudget* budget,
                 bool again, std::unique_lock<std::mutex>* lock);
  // The graph brought up to date with scans (of docs, the listing's
  // documents): made anew when the listing's names changed (with names and
  // targets, where the scans' links lead, when found already), else
  // changed only for the documents whose scan did. Under mu_.
  Graph& update(const Listing& listing, const std::vector<size_t>& docs,
                const Scans& scans, std::shared_ptr<const LinkResolver> names,
                std::vector<std::vector<int32_t>>* targets);
  // Scans again the documents (positions in docs) whose files changed
  // since the graph's scans were taken, taking their stats anew, and puts
  // the new scans in the graph; false when the budget refused.
  bool rescan(const std::string& root, const Listing& listing,
              const std::vector<size_t>& docs, const std::vector<size_t>& changed,
              http::MemoryBudget* budget);

  SearchIndex& search_;
  const IndexLimits limits_;
  std::atomic<bool> readWhole_{false};
  std::mutex mu_;
  std::unique_ptr<Graph> graph_;
};

}  // namespace scribbet::files
