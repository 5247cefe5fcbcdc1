#include "backend/internal/files/note_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_map>
#include <utility>

#include "backend/internal/files/link_names.h"
#include "backend/internal/files/parallel.h"
#include "backend/internal/files/snippet.h"
#include "backend/platform/base/fd.h"

namespace scribbet::files {

namespace {

// Rounds of reading lines back from files that change meanwhile before the
// lines of the ones that keep changing are left out.
constexpr int kReadRounds = 3;

std::vector<size_t> Documents(const Listing& listing) {
  std::vector<size_t> docs;
  for (size_t i = 0; i < listing.files.size(); ++i) {
    if (listing.files[i].document) docs.push_back(i);
  }
  return docs;
}

// The position in docs of the listed document name, or npos.
size_t DocumentNamed(const Listing& listing, const std::vector<size_t>& docs,
                     std::string_view name) {
  auto it = std::lower_bound(docs.begin(), docs.end(), name,
                             [&](size_t i, std::string_view n) {
                               return listing.files[i].name < n;
                             });
  if (it == docs.end() || listing.files[*it].name != name) return std::string::npos;
  return static_cast<size_t>(it - docs.begin());
}

// A line to show: of the document at doc (a position in the listing's
// documents), around the bytes of place, in the file whose stat is stat.
struct Wanted {
  size_t doc;
  markdown::Place place;
  FileStat stat;
};

// Reads the lines wanted (grouped by document) from the files, each cut to
// lineChars characters around its place, into texts. A document whose file
// is no longer the one scanned (another stat) gives no texts and goes into
// changed, in order. Reads on every processor.
void ReadLines(const std::string& root, const Listing& listing,
               const std::vector<size_t>& docs, const std::vector<Wanted>& wanted,
               size_t lineChars, std::vector<std::string>* texts,
               std::vector<size_t>* changed) {
  texts->assign(wanted.size(), std::string());
  changed->clear();
  if (wanted.empty()) return;
  base::UniqueFd rootDir(::open(root.empty() ? "." : root.c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Where each document's lines begin in wanted.
  std::vector<size_t> groups;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (i == 0 || wanted[i].doc != wanted[i - 1].doc) groups.push_back(i);
  }
  std::vector<char> same(groups.size(), 0);
  // Enough bytes on either side for lineChars characters of four bytes.
  const size_t reach = lineChars * 4 + 4;
  ParallelFor(groups.size(), 8, [&](size_t first, size_t last) {
    std::string region;
    for (size_t k = first; k < last; ++k) {
      const size_t begin = groups[k];
      const size_t end = k + 1 < groups.size() ? groups[k + 1] : wanted.size();
      const Entry& e = listing.files[docs[wanted[begin].doc]];
      base::UniqueFd fd(
          rootDir ? ::openat(rootDir.Get(), e.name.c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
                  : -1);
      struct stat st;
      bool ok = fd && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
                StatOf(st) == wanted[begin].stat;
      for (size_t j = begin; ok && j < end; ++j) {
        const markdown::Place& p = wanted[j].place;
        const size_t from = p.start > p.lineStart + reach ? p.start - reach : p.lineStart;
        const size_t to = std::min<size_t>(p.lineEnd, p.end + reach);
        region.resize(to - from);
        ssize_t n = to > from ? ::pread(fd.Get(), region.data(), region.size(),
                                        static_cast<off_t>(from))
                              : 0;
        if (n != static_cast<ssize_t>(region.size())) {
          ok = false;
          break;
        }
        (*texts)[j] = Snippet(region, p.start - from,
                              std::max<size_t>(p.start, p.end) - from, lineChars);
      }
      if (!ok) {
        for (size_t j = begin; j < end; ++j) (*texts)[j].clear();
      }
      same[k] = ok;
    }
  });
  for (size_t k = 0; k < groups.size(); ++k) {
    if (!same[k]) changed->push_back(wanted[groups[k]].doc);
  }
}

bool Among(const std::vector<size_t>& sorted, size_t doc) {
  return std::binary_search(sorted.begin(), sorted.end(), doc);
}

}  // namespace

// Where the links of scan, of the document named from, lead: a listing
// index each, or -1.
std::vector<int32_t> TargetsOf(const LinkResolver& names, const NoteScan& scan,
                               std::string_view from) {
  std::vector<int32_t> to;
  to.reserve(scan.links.size());
  for (const NoteScan::Link& link : scan.links) {
    const std::optional<size_t> t = names.Resolve(scan, link, from);
    to.push_back(t ? static_cast<int32_t>(*t) : -1);
  }
  return to;
}

// The entry of map for key, made when there is none.
template <class Map>
typename Map::mapped_type& At(Map& map, std::string_view key) {
  auto it = map.lower_bound(key);
  if (it == map.end() || it->first != key)
    it = map.emplace_hint(it, std::string(key), typename Map::mapped_type());
  return it->second;
}

// What the documents of one listing say of each other.
struct NoteIndex::Graph {
  std::shared_ptr<const LinkResolver> names;
  std::vector<std::shared_ptr<const NoteScan>> scans;  // by document
  // Where each link of each document leads: a listing index, or -1.
  std::vector<std::vector<int32_t>> targets;
  // For each file of the listing, the links that lead there: document <<
  // 32 | link, in order.
  std::vector<std::vector<uint64_t>> into;
  struct Tag {
    size_t count = 0;
    size_t lowerUses = 0;  // written as in lower case
    // Written otherwise, and their uses.
    std::map<std::string, size_t, std::less<>> spellings;
    std::vector<uint32_t> docs;  // that use it, in order
  };
  std::map<std::string, Tag, std::less<>> tags;  // by the tag in lower case
  // The same, found by hash: the map's keys and entries stay in place.
  std::unordered_map<std::string_view, Tag*> tagsByHash;
  size_t truncatedScans = 0;  // scans a limit cut

  // Made for the listing's documents docs, whose scans are given. Where
  // their links lead is found here (on every processor), unless known:
  // found by names (made from the same listing) as targetsFound.
  Graph(const Listing& listing, const std::vector<size_t>& docs, const Scans& given,
        std::shared_ptr<const LinkResolver> namesFound,
        std::vector<std::vector<int32_t>>* targetsFound)
      : names(namesFound ? std::move(namesFound)
                         : std::make_shared<const LinkResolver>(listing)),
        scans(docs.size()),
        targets(docs.size()),
        into(listing.files.size()),
        entries(docs.begin(), docs.end()) {
    for (size_t d = 0; d < docs.size(); ++d) scans[d] = given.docs[d].scan;
    if (targetsFound != nullptr) {
      targets = std::move(*targetsFound);
    } else {
      ParallelFor(docs.size(), 64, [&](size_t first, size_t last) {
        for (size_t d = first; d < last; ++d) Resolve(d);
      });
    }
    // What they add up to, in order, which needs no sorting.
    for (size_t d = 0; d < docs.size(); ++d) Count(d, false);
  }

  Tag& TagOf(std::string_view lower) {
    if (auto it = tagsByHash.find(lower); it != tagsByHash.end()) return *it->second;
    auto [at, made] = tags.emplace(std::string(lower), Tag());
    tagsByHash.emplace(at->first, &at->second);
    return at->second;
  }

  // Finds where document d's links lead.
  void Resolve(size_t d) {
    const NoteScan* scan = scans[d].get();
    targets[d].clear();
    if (scan != nullptr) targets[d] = TargetsOf(*names, *scan, names->Name(Entry(d)));
  }

  // Adds what document d says, resolved, to the links into each file and
  // to the tags; documents after d may be there already unless !between.
  void Count(size_t d, bool between) {
    const NoteScan* scan = scans[d].get();
    if (scan == nullptr) return;
    truncatedScans += scan->truncated;
    const std::vector<int32_t>& to = targets[d];
    for (size_t i = 0; i < to.size(); ++i) {
      if (to[i] < 0) continue;
      std::vector<uint64_t>& list = into[static_cast<size_t>(to[i])];
      const uint64_t key = static_cast<uint64_t>(d) << 32 | i;
      if (between) {
        list.insert(std::upper_bound(list.begin(), list.end(), key), key);
      } else {
        list.push_back(key);
      }
    }
    for (const NoteScan::Tag& t : scan->tags) {
      Tag& tag = TagOf(scan->Of(t.lower));
      ++tag.count;
      if (t.tag.at == t.lower.at) {
        ++tag.lowerUses;
      } else {
        ++At(tag.spellings, scan->Of(t.tag));
      }
      if (!between) {
        if (tag.docs.empty() || tag.docs.back() != d) tag.docs.push_back(static_cast<uint32_t>(d));
        continue;
      }
      auto at = std::lower_bound(tag.docs.begin(), tag.docs.end(), d);
      if (at == tag.docs.end() || *at != d) tag.docs.insert(at, static_cast<uint32_t>(d));
    }
  }

  void Add(size_t d) {
    Resolve(d);
    Count(d, true);
  }

  void Remove(size_t d) {
    const NoteScan* scan = scans[d].get();
    if (scan == nullptr) return;
    truncatedScans -= scan->truncated;
    const std::vector<int32_t>& to = targets[d];
    for (size_t i = 0; i < to.size(); ++i) {
      if (to[i] < 0) continue;
      std::vector<uint64_t>& list = into[static_cast<size_t>(to[i])];
      const uint64_t key = static_cast<uint64_t>(d) << 32 | i;
      list.erase(std::lower_bound(list.begin(), list.end(), key));
    }
    for (const NoteScan::Tag& t : scan->tags) {
      auto it = tags.find(scan->Of(t.lower));
      Tag& tag = it->second;
      --tag.count;
      if (t.tag.at == t.lower.at) {
        --tag.lowerUses;
      } else {
        auto written = tag.spellings.find(scan->Of(t.tag));
        if (--written->second == 0) tag.spellings.erase(written);
      }
      auto at = std::lower_bound(tag.docs.begin(), tag.docs.end(), d);
      if (at != tag.docs.end() && *at == d) tag.docs.erase(at);
      if (tag.count == 0) {
        tagsByHash.erase(it->first);
        tags.erase(it);
      }
    }
  }

  // The listing index of document d.
  size_t Entry(size_t d) const { return entries[d]; }
  std::vector<uint32_t> entries;  // of the documents, in the listing

  // The stats of the documents in the listing the graph was last brought
  // up to date with, and those of the files their scans were read from.
  std::vector<FileStat> seen;
  std::vector<FileStat> stats;
  // Every one of those was statted and had settled when scanned: while
  // the names and stats stay, the scans stand.
  bool settled = false;
  bool truncated = false;  // the listing was cut, or a document too large

  bool Unchanged(const Listing& listing) const {
    if (!settled || !names->Fits(listing)) return false;
    for (size_t d = 0; d < entries.size(); ++d) {
      const files::Entry& e = listing.files[entries[d]];
      if (!e.statted || !(e.stat == seen[d])) return false;
    }
    return listing.truncated == truncatedListing;
  }
  bool truncatedListing = false;

  // Document d's scan replaced by scan.
  void Replace(size_t d, std::shared_ptr<const NoteScan> scan) {
    if (scan == scans[d]) return;
    Remove(d);
    scans[d] = std::move(scan);
    Add(d);
  }
};

NoteIndex::NoteIndex(SearchIndex& search, IndexLimits limits)
    : search_(search), limits_(limits) {}

NoteIndex::~NoteIndex() = default;

WalkStats NoteIndex::StatsToWalk() const {
  return readWhole_.load(std::memory_order_relaxed) ? WalkStats::kEvery
                                                    : WalkStats::kLinks;
}

NoteIndex::Graph* NoteIndex::current(const std::string& root,
                                     const Listing& listing,
                                     const std::vector<size_t>& docs,
                                     http::MemoryBudget* budget, bool again,
                                     std::unique_lock<std::mutex>* lock) {
  *lock = std::unique_lock(mu_);
  if (graph_ && graph_->Unchanged(listing)) return graph_.get();
  // Again for the same answer: the documents found changed since the
  // listing are scanned anew, and the listing's stats are older.
  if (again && graph_ && graph_->names->Fits(listing)) return graph_.get();
  const bool remade = !graph_ || !graph_->names->Fits(listing);
  lock->unlock();
  // A graph made anew: where each document's links lead is found as the
  // scans come, on the threads that read them.
  std::shared_ptr<const LinkResolver> names;
  std::vector<std::vector<int32_t>> targets;
  SearchIndex::EachScan each;
  if (remade) {
    names = std::make_shared<const LinkResolver>(listing);
    targets.resize(docs.size());
    each = [&](size_t k, const NoteScan& scan) {
      targets[k] = TargetsOf(*names, scan, listing.files[docs[k]].name);
    };
  }
  Scans scans = search_.Scan(root, listing, docs, true, budget, each);
  if (scans.refused) return nullptr;
  readWhole_.store(true, std::memory_order_relaxed);
  lock->lock();
  return &update(listing, docs, scans, std::move(names), remade ? &targets : nullptr);
}

bool NoteIndex::rescan(const std::string& root, const Listing& listing,
                       const std::vector<size_t>& docs,
                       const std::vector<size_t>& changed,
                       http::MemoryBudget* budget) {
  // Their stats taken anew: the listing's are the ones that no longer hold.
  Listing again;
  std::vector<size_t> entries;
  for (size_t d : changed) {
    Entry e = listing.files[docs[d]];
    e.statted = false;
    e.stat = {};
    again.files.push_back(std::move(e));
    entries.push_back(entries.size());
  }
  Scans fresh = search_.Scan(root, again, entries, false, budget);
  if (fresh.refused) return false;
  std::lock_guard lock(mu_);
  if (!graph_ || !graph_->names->Fits(listing)) return true;
  Graph& g = *graph_;
  for (size_t i = 0; i < changed.size(); ++i) {
    g.Replace(changed[i], fresh.docs[i].scan);
    g.stats[changed[i]] = fresh.docs[i].stat;
  }
  // The listing's stats are no longer the files': the next answer scans.
  g.settled = false;
  return true;
}

NoteIndex::Graph& NoteIndex::update(const Listing& listing,
                                    const std::vector<size_t>& docs,
                                    const Scans& scans,
                                    std::shared_ptr<const LinkResolver> names,
                                    std::vector<std::vector<int32_t>>* targets) {
  if (!graph_ || !graph_->names->Fits(listing)) {
    // Other names: where links lead may have changed for any of them.
    graph_ = std::make_unique<Graph>(listing, docs, scans, std::move(names), targets);
  } else {
    for (size_t d = 0; d < docs.size(); ++d) graph_->Replace(d, scans.docs[d].scan);
  }
  Graph& g = *graph_;
  g.seen.resize(docs.size());
  g.stats.resize(docs.size());
  g.settled = true;
  for (size_t d = 0; d < docs.size(); ++d) {
    const Entry& e = listing.files[docs[d]];
    g.seen[d] = e.stat;
    g.stats[d] = scans.docs[d].stat;
    g.settled = g.settled && e.statted && scans.docs[d].settled;
  }
  g.truncated = scans.truncated;
  g.truncatedListing = listing.truncated;
  return g;
}

IndexOutcome NoteIndex::Links(const std::string& root, const Listing& listing,
                              std::string_view name, http::MemoryBudget* budget,
                              LinksAnswer* out) {
  const std::vector<size_t> docs = Documents(listing);
  const size_t self = DocumentNamed(listing, docs, name);
  if (self == std::string::npos) return IndexOutcome::kNotFound;
  const uint32_t selfEntry = static_cast<uint32_t>(docs[self]);

  for (int round = 0;; ++round) {
    *out = LinksAnswer();
    std::vector<Wanted> wanted;
    {
      std::unique_lock<std::mutex> lock;
      Graph* g = current(root, listing, docs, budget, round > 0, &lock);
      if (g == nullptr) return IndexOutcome::kRefused;
      out->truncated = g->truncated;
      if (const NoteScan* scan = g->scans[self].get()) {
        out->truncated = out->truncated || scan->truncated;
        for (size_t i = 0; i < scan->links.size(); ++i) {
          const NoteScan::Link& l = scan->links[i];
          if (l.names == NoteScan::Names::kElsewhere) continue;
          if (out->outgoing.size() == limits_.maxOutgoing) {
            out->truncated = true;
            break;
          }
          const int32_t to = g->targets[self][i];
          OutgoingLink o;
          o.resolved = to >= 0;
          o.target = to >= 0 ? std::string(g->names->Name(static_cast<size_t>(to)))
                             : std::string(scan->Of(l.target));
          o.text = std::string(scan->Of(l.text));
          o.line = l.place.line;
          o.wiki = l.wiki;
          out->outgoing.push_back(std::move(o));
        }
      }
      {
        size_t lastDoc = std::string::npos;
        uint32_t lastLine = 0;
        for (uint64_t key : g->into[selfEntry]) {
          const size_t d = static_cast<size_t>(key >> 32);
          if (d == self) continue;
          const markdown::Place& place =
              g->scans[d]->links[static_cast<size_t>(key & 0xffffffffu)].place;
          // One line once.
          if (d == lastDoc && place.line == lastLine) continue;
          if (wanted.size() == limits_.maxBacklinks) {
            out->truncated = true;
            break;
          }
          wanted.push_back({d, place, g->stats[d]});
          lastDoc = d;
          lastLine = place.line;
        }
      }
    }
    std::vector<std::string> texts;
    std::vector<size_t> changed;
    ReadLines(root, listing, docs, wanted, limits_.lineChars, &texts, &changed);
    if (!changed.empty() && round + 1 < kReadRounds) {
      // Changed since they were scanned: scanned again as they are now.
      if (!rescan(root, listing, docs, changed, budget)) return IndexOutcome::kRefused;
      continue;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (Among(changed, wanted[i].doc)) {
        out->truncated = true;
        continue;
      }
      out->backlinks.push_back({listing.files[docs[wanted[i].doc]].name,
                                {wanted[i].place.line, std::move(texts[i])}});
    }
    return IndexOutcome::kOk;
  }
}

IndexOutcome NoteIndex::Tags(const std::string& root, const Listing& listing,
                             http::MemoryBudget* budget,
                             std::vector<TagCount>* out, bool* truncated) {
  const std::vector<size_t> docs = Documents(listing);
  out->clear();
  std::unique_lock<std::mutex> lock;
  Graph* g = current(root, listing, docs, budget, false, &lock);
  if (g == nullptr) return IndexOutcome::kRefused;
  *truncated = g->truncated || g->truncatedScans != 0;
  out->reserve(std::min(g->tags.size(), limits_.maxTags));
  for (const auto& [lower, tag] : g->tags) {
    if (out->size() == limits_.maxTags) {
      *truncated = true;
      break;
    }
    // Shown as most often written (the first of those in byte order).
    std::string_view shown = lower;
    size_t uses = tag.lowerUses;
    for (const auto& [written, n] : tag.spellings) {
      if (n > uses || (n == uses && written < shown)) {
        shown = written;
        uses = n;
      }
    }
    out->push_back({std::string(shown), tag.count});
  }
  lock.unlock();
  std::sort(out->begin(), out->end(),
            [](const TagCount& a, const TagCount& b) { return a.tag < b.tag; });
  return IndexOutcome::kOk;
}

IndexOutcome NoteIndex::Tagged(const std::string& root, const Listing& listing,
                               std::string_view tag, http::MemoryBudget* budget,
                               std::vector<TaggedDocument>* out, bool* truncated) {
  while (!tag.empty() && tag.front() == '#') tag.remove_prefix(1);
  const std::string want = LowerCase(tag);
  const std::vector<size_t> docs = Documents(listing);
  const auto matches = [&](std::string_view lower) {
    return lower.starts_with(want) &&
           (lower.size() == want.size() || lower[want.size()] == '/');
  };
  for (int round = 0;; ++round) {
    out->clear();
    std::vector<Wanted> wanted;
    std::vector<size_t> firstOf;  // of each document of out, in wanted
    {
      std::unique_lock<std::mutex> lock;
      Graph* g = current(root, listing, docs, budget, round > 0, &lock);
      if (g == nullptr) return IndexOutcome::kRefused;
      *truncated = g->truncated;
      // The documents of the tag and of those nested in it, in order.
      std::vector<uint32_t> using_;
      for (auto it = g->tags.lower_bound(want);
           it != g->tags.end() && matches(it->first); ++it) {
        std::vector<uint32_t> merged;
        std::set_union(using_.begin(), using_.end(), it->second.docs.begin(),
                       it->second.docs.end(), std::back_inserter(merged));
        using_ = std::move(merged);
      }
      for (uint32_t d : using_) {
        if (out->size() == limits_.maxTaggedDocuments) {
          *truncated = true;
          break;
        }
        const NoteScan* scan = g->scans[d].get();
        *truncated = *truncated || scan->truncated;
        out->push_back({listing.files[docs[d]].name, {}});
        firstOf.push_back(wanted.size());
        size_t lines = 0;
        uint32_t lastLine = 0;
        for (const NoteScan::Tag& t : scan->tags) {
          if (!matches(scan->Of(t.lower)) || t.place.line == lastLine) continue;
          if (lines == limits_.maxTaggedLines) {
            *truncated = true;
            break;
          }
          wanted.push_back({d, t.place, g->stats[d]});
          lastLine = t.place.line;
          ++lines;
        }
      }
    }
    std::vector<std::string> texts;
    std::vector<size_t> changed;
    ReadLines(root, listing, docs, wanted, limits_.lineChars, &texts, &changed);
    if (!changed.empty() && round + 1 < kReadRounds) {
      if (!rescan(root, listing, docs, changed, budget)) return IndexOutcome::kRefused;
      continue;
    }
    std::vector<TaggedDocument> shown;
    for (size_t k = 0; k < out->size(); ++k) {
      const size_t first = firstOf[k];
      const size_t last = k + 1 < firstOf.size() ? firstOf[k + 1] : wanted.size();
      if (first < last && Among(changed, wanted[first].doc)) {
        *truncated = true;
        continue;
      }
      TaggedDocument doc{std::move((*out)[k].name), {}};
      for (size_t i = first; i < last; ++i)
        doc.lines.push_back({wanted[i].place.line, std::move(texts[i])});
      shown.push_back(std::move(doc));
    }
    *out = std::move(shown);
    return IndexOutcome::kOk;
  }
}

IndexOutcome NoteIndex::Headings(const std::string& root, const Listing& listing,
                                 std::string_view name, http::MemoryBudget* budget,
                                 HeadingsAnswer* out) {
  const std::vector<size_t> docs = Documents(listing);
  const size_t self = DocumentNamed(listing, docs, name);
  if (self == std::string::npos) return IndexOutcome::kNotFound;
  *out = HeadingsAnswer();
  std::shared_ptr<const NoteScan> scan;
  {
    std::lock_guard lock(mu_);
    if (graph_ && graph_->Unchanged(listing)) scan = graph_->scans[self];
  }
  if (scan == nullptr) {
    Scans scans = search_.Scan(root, listing, {docs[self]}, false, budget);
    if (scans.refused) return IndexOutcome::kRefused;
    scan = scans.docs[0].scan;
  }
  if (scan == nullptr) {
    // Gone meanwhile, unreadable, or too large to read.
    out->truncated = true;
    return IndexOutcome::kOk;
  }
  out->truncated = scan->truncated;
  for (const NoteScan::Heading& h : scan->headings) {
    if (out->headings.size() == limits_.maxHeadings) {
      out->truncated = true;
      break;
    }
    out->headings.push_back({h.level, std::string(scan->Of(h.text)), h.line});
  }
  return IndexOutcome::kOk;
}

}  // namespace scribbet::files
