#include "backend/internal/files/note_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "backend/internal/files/link_names.h"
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

// A line to show: of the document at doc (a position in the scans), around
// the bytes of place.
struct Wanted {
  size_t doc;
  markdown::Place place;
};

// Reads the lines wanted (grouped by document) from the files, each cut to
// lineChars characters around its place, into texts. A document whose file
// is no longer the one scanned (another stat) gives no texts and goes into
// changed.
void ReadLines(const std::string& root, const Listing& listing,
               const std::vector<size_t>& docs, const Scans& scans,
               const std::vector<Wanted>& wanted, size_t lineChars,
               std::vector<std::string>* texts, std::vector<size_t>* changed) {
  texts->assign(wanted.size(), std::string());
  changed->clear();
  if (wanted.empty()) return;
  base::UniqueFd rootDir(::open(root.empty() ? "." : root.c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Enough bytes on either side for lineChars characters of four bytes.
  const size_t reach = lineChars * 4 + 4;
  std::string region;
  for (size_t i = 0; i < wanted.size();) {
    const size_t doc = wanted[i].doc;
    size_t end = i;
    while (end < wanted.size() && wanted[end].doc == doc) ++end;
    const Entry& e = listing.files[docs[doc]];
    base::UniqueFd fd(
        rootDir ? ::openat(rootDir.Get(), e.name.c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
                : -1);
    struct stat st;
    bool same = fd && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
                StatOf(st) == scans.docs[doc].stat;
    for (size_t j = i; same && j < end; ++j) {
      const markdown::Place& p = wanted[j].place;
      const size_t from = p.start > p.lineStart + reach ? p.start - reach : p.lineStart;
      const size_t to = std::min<size_t>(p.lineEnd, p.end + reach);
      region.resize(to - from);
      ssize_t n = to > from ? ::pread(fd.Get(), region.data(), region.size(),
                                      static_cast<off_t>(from))
                            : 0;
      if (n != static_cast<ssize_t>(region.size())) {
        same = false;
        break;
      }
      (*texts)[j] = Snippet(region, p.start - from,
                            std::max<size_t>(p.start, p.end) - from, lineChars);
    }
    if (!same) {
      for (size_t j = i; j < end; ++j) (*texts)[j].clear();
      changed->push_back(doc);
    }
    i = end;
  }
}

}  // namespace

NoteIndex::NoteIndex(SearchIndex& search, IndexLimits limits)
    : search_(search), limits_(limits) {}

WalkStats NoteIndex::StatsToWalk() const {
  return readWhole_.load(std::memory_order_relaxed) ? WalkStats::kEvery
                                                    : WalkStats::kLinks;
}

Scans NoteIndex::scanAll(const std::string& root, const Listing& listing,
                         const std::vector<size_t>& docs,
                         http::MemoryBudget* budget) {
  Scans scans = search_.Scan(root, listing, docs, true, budget);
  if (!scans.refused) readWhole_.store(true, std::memory_order_relaxed);
  return scans;
}

std::shared_ptr<const LinkResolver> NoteIndex::resolver(const Listing& listing) {
  {
    std::lock_guard lock(mu_);
    if (resolver_ && resolver_->Fits(listing)) return resolver_;
  }
  auto made = std::make_shared<const LinkResolver>(listing);
  std::lock_guard lock(mu_);
  resolver_ = made;
  return made;
}

IndexOutcome NoteIndex::Links(const std::string& root, const Listing& listing,
                              std::string_view name, http::MemoryBudget* budget,
                              LinksAnswer* out) {
  const std::vector<size_t> docs = Documents(listing);
  const size_t self = DocumentNamed(listing, docs, name);
  if (self == std::string::npos) return IndexOutcome::kNotFound;
  Scans scans = scanAll(root, listing, docs, budget);
  if (scans.refused) return IndexOutcome::kRefused;
  std::shared_ptr<const LinkResolver> names = resolver(listing);
  const size_t selfEntry = docs[self];
  const NameKeys keys = KeysOf(name, true);

  for (int round = 0;; ++round) {
    *out = LinksAnswer();
    out->truncated = scans.truncated;
    if (const NoteScan* scan = scans.docs[self].scan.get()) {
      out->truncated = out->truncated || scan->truncated;
      for (const NoteScan::Link& l : scan->links) {
        if (l.names == NoteScan::Names::kElsewhere) continue;
        if (out->outgoing.size() == limits_.maxOutgoing) {
          out->truncated = true;
          break;
        }
        OutgoingLink o;
        std::optional<size_t> to = names->Resolve(*scan, l, name);
        o.resolved = to.has_value();
        o.target = to ? std::string(names->Name(*to)) : std::string(scan->Of(l.target));
        o.text = std::string(scan->Of(l.text));
        o.line = l.place.line;
        o.wiki = l.wiki;
        out->outgoing.push_back(std::move(o));
      }
    }
    std::vector<Wanted> wanted;
    bool full = false;
    for (size_t d = 0; d < docs.size() && !full; ++d) {
      const NoteScan* scan = scans.docs[d].scan.get();
      if (d == self || scan == nullptr) continue;
      const std::string_view from = listing.files[docs[d]].name;
      uint32_t lastLine = 0;
      for (const NoteScan::Link& l : scan->links) {
        if (l.names != NoteScan::Names::kFile ||
            l.key != (l.wiki ? keys.wiki : keys.path) || l.place.line == lastLine)
          continue;
        if (names->Resolve(*scan, l, from) != selfEntry) continue;
        if (wanted.size() == limits_.maxBacklinks) {
          out->truncated = true;
          full = true;
          break;
        }
        wanted.push_back({d, l.place});
        lastLine = l.place.line;
      }
    }
    std::vector<std::string> texts;
    std::vector<size_t> changed;
    ReadLines(root, listing, docs, scans, wanted, limits_.lineChars, &texts,
              &changed);
    if (!changed.empty() && round + 1 < kReadRounds) {
      // Those changed since they were scanned: scanned again as they are.
      std::vector<size_t> again;
      for (size_t d : changed) again.push_back(docs[d]);
      Scans fresh = search_.Scan(root, listing, again, false, budget);
      if (fresh.refused) return IndexOutcome::kRefused;
      for (size_t i = 0; i < changed.size(); ++i)
        scans.docs[changed[i]] = std::move(fresh.docs[i]);
      continue;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (std::find(changed.begin(), changed.end(), wanted[i].doc) != changed.end()) {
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
  Scans scans = scanAll(root, listing, docs, budget);
  if (scans.refused) return IndexOutcome::kRefused;
  *truncated = scans.truncated;
  out->clear();
  // By the tag in lower case, its first spelling shown.
  std::unordered_map<std::string_view, size_t> byLower;
  for (const ScannedDocument& d : scans.docs) {
    if (!d.scan) continue;
    *truncated = *truncated || d.scan->truncated;
    for (const NoteScan::Tag& t : d.scan->tags) {
      auto [it, added] = byLower.emplace(d.scan->Of(t.lower), out->size());
      if (added) out->push_back({std::string(d.scan->Of(t.tag)), 0});
      ++(*out)[it->second].count;
    }
  }
  std::sort(out->begin(), out->end(),
            [](const TagCount& a, const TagCount& b) { return a.tag < b.tag; });
  if (out->size() > limits_.maxTags) {
    out->resize(limits_.maxTags);
    *truncated = true;
  }
  return IndexOutcome::kOk;
}

IndexOutcome NoteIndex::Tagged(const std::string& root, const Listing& listing,
                               std::string_view tag, http::MemoryBudget* budget,
                               std::vector<TaggedDocument>* out, bool* truncated) {
  while (!tag.empty() && tag.front() == '#') tag.remove_prefix(1);
  const std::string want = LowerCase(tag);
  const std::vector<size_t> docs = Documents(listing);
  Scans scans = scanAll(root, listing, docs, budget);
  if (scans.refused) return IndexOutcome::kRefused;
  const auto matches = [&](std::string_view lower) {
    return lower.starts_with(want) &&
           (lower.size() == want.size() || lower[want.size()] == '/');
  };
  for (int round = 0;; ++round) {
    out->clear();
    *truncated = scans.truncated;
    std::vector<Wanted> wanted;
    std::vector<size_t> firstOf;  // of each document of out, in wanted
    for (size_t d = 0; d < docs.size(); ++d) {
      const NoteScan* scan = scans.docs[d].scan.get();
      if (scan == nullptr) continue;
      *truncated = *truncated || scan->truncated;
      size_t lines = 0;
      uint32_t lastLine = 0;
      bool full = false;
      for (const NoteScan::Tag& t : scan->tags) {
        if (!matches(scan->Of(t.lower)) || t.place.line == lastLine) continue;
        if (lines == 0 && out->size() == limits_.maxTaggedDocuments) {
          full = true;
          break;
        }
        if (lines == limits_.maxTaggedLines) {
          *truncated = true;
          break;
        }
        if (lines == 0) {
          out->push_back({listing.files[docs[d]].name, {}});
          firstOf.push_back(wanted.size());
        }
        wanted.push_back({d, t.place});
        lastLine = t.place.line;
        ++lines;
      }
      if (full) {
        *truncated = true;
        break;
      }
    }
    std::vector<std::string> texts;
    std::vector<size_t> changed;
    ReadLines(root, listing, docs, scans, wanted, limits_.lineChars, &texts,
              &changed);
    if (!changed.empty() && round + 1 < kReadRounds) {
      std::vector<size_t> again;
      for (size_t d : changed) again.push_back(docs[d]);
      Scans fresh = search_.Scan(root, listing, again, false, budget);
      if (fresh.refused) return IndexOutcome::kRefused;
      for (size_t i = 0; i < changed.size(); ++i)
        scans.docs[changed[i]] = std::move(fresh.docs[i]);
      continue;
    }
    std::vector<TaggedDocument> shown;
    for (size_t k = 0; k < out->size(); ++k) {
      const size_t first = firstOf[k];
      const size_t last = k + 1 < firstOf.size() ? firstOf[k + 1] : wanted.size();
      if (std::find(changed.begin(), changed.end(), wanted[first].doc) != changed.end()) {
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
  Scans scans = search_.Scan(root, listing, {docs[self]}, false, budget);
  if (scans.refused) return IndexOutcome::kRefused;
  *out = HeadingsAnswer();
  const NoteScan* scan = scans.docs[0].scan.get();
  if (scan == nullptr) {
    // Gone meanwhile, unreadable, or too large to read.
    out->truncated = true;
    return IndexOutcome::kOk;
  }
  out->truncated = out->truncated || scan->truncated;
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
