/*
 * Finds the listed file that a link leads to. The constructor copies the listing's names into one
 * string and indexes them twice, by full name and by last segment; an index into the listing
 * stands for a file throughout. Resolve sends wikilinks to wiki, which gathers files by last
 * segment and lets nearest choose, and Markdown links to path, which looks up one full name. Both
 * try the spelling as written first and build the lower-case maps only when that fails.
 */
#include "backend/internal/files/link_resolver.h"

#include <algorithm>

#include "backend/internal/files/link_names.h"

namespace scribbet::files {

namespace {

uint64_t HashOf(std::string_view key) { return std::hash<std::string_view>()(key); }

}  // namespace

LinkResolver::Table::Table(size_t names) {
  // A power of two, so that mask_ can replace a division, and at least twice the names: 18 names
  // get 64 slots. The free slots are what ends the probing in Add and Each, so no more than names
  // keys may be added.
  size_t size = 16;
  while (size < 2 * names) size *= 2;
  slots_.assign(size, 0);
  mask_ = size - 1;
}

void LinkResolver::Table::Add(std::string_view key, uint32_t index) {
  const uint64_t h = HashOf(key);
  size_t at = h & mask_;
  while (slots_[at] != 0) at = (at + 1) & mask_;
  // The index is stored plus one because a zero slot means empty; otherwise index 0 under a hash
  // with a zero top half would look free.
  slots_[at] = (h >> 32) << 32 | (static_cast<uint64_t>(index) + 1);
}

// Different keys can share the top half of their hash, so f must compare the name itself before it
// accepts an index.
template <class F>
void LinkResolver::Table::Each(std::string_view key, F f) const {
  const uint64_t h = HashOf(key);
  const uint64_t top = h >> 32;
  for (size_t at = h & mask_; slots_[at] != 0; at = (at + 1) & mask_) {
    if (slots_[at] >> 32 != top) continue;
    if (f(static_cast<uint32_t>((slots_[at] & 0xffffffffu) - 1))) return;
  }
}

LinkResolver::LinkResolver(const Listing& listing)
    : byKey_(listing.files.size()), byName_(listing.files.size()) {
  size_t bytes = 0;
  for (const Entry& e : listing.files) bytes += e.name.size();
  text_.reserve(bytes);
  names_.reserve(listing.files.size());
  for (const Entry& e : listing.files) {
    const std::string_view name = e.name;
    const std::string_view last = LastSegment(name);
    Named n;
    n.at = static_cast<uint32_t>(text_.size());
    n.size = static_cast<uint32_t>(name.size());
    // For the document "a/B.md", last is 2, keySize is 1 (the "B") and depth is 2.
    n.last = static_cast<uint32_t>(name.size() - last.size());
    n.keySize = static_cast<uint32_t>((e.document ? WithoutMd(last) : last).size());
    n.depth = 1 + static_cast<uint32_t>(std::count(name.begin(), name.end(), '/'));
    n.document = e.document;
    text_.append(name);
    names_.push_back(n);
  }
  // Names go in by rising index, so Each reports files of the same key in listing order.
  for (size_t i = 0; i < names_.size(); ++i) {
    byName_.Add(Name(i), static_cast<uint32_t>(i));
    byKey_.Add(keyOf(i), static_cast<uint32_t>(i));
  }
}

// Order counts too: the indexes given out are positions in the listing, so the same names in
// another order do not fit.
bool LinkResolver::Fits(const Listing& listing) const {
  if (listing.files.size() != names_.size()) return false;
  for (size_t i = 0; i < names_.size(); ++i) {
    const Entry& e = listing.files[i];
    if (e.document != names_[i].document || e.name != Name(i)) return false;
  }
  return true;
}

void LinkResolver::folded() const {
  // Resolve is const and may run on several threads, so the maps are filled exactly once and only
  // read afterwards.
  std::call_once(foldedOnce_, [this] {
    for (size_t i = 0; i < names_.size(); ++i) {
      byLowerKey_[LowerCase(keyOf(i))].push_back(static_cast<uint32_t>(i));
      // The first in name order wins.
      byLowerName_.emplace(LowerCase(Name(i)), static_cast<uint32_t>(i));
    }
  });
}

std::optional<size_t> LinkResolver::Find(std::string_view name) const {
  std::optional<size_t> found;
  byName_.Each(name, [&](uint32_t i) {
    if (Name(i) != name) return false;
    found = i;
    return true;
  });
  return found;
}

std::optional<size_t> LinkResolver::Resolve(const NoteScan& scan,
                                            const NoteScan::Link& link,
                                            std::string_view from) const {
  switch (link.names) {
    case NoteScan::Names::kElsewhere:
      return std::nullopt;
    case NoteScan::Names::kSelf:
      return Find(from);
    case NoteScan::Names::kFile:
      break;
  }
  return link.wiki ? wiki(scan.Of(link.target), from)
                   : path(scan.Of(link.target), from);
}

// Picks the best of candidates in one pass. With isFolded, want must already be in lower case,
// since only the candidate's name is lowered here.
std::optional<size_t> LinkResolver::nearest(std::span<const uint32_t> candidates,
                                            std::string_view want, bool whole,
                                            bool document, bool isFolded,
                                            std::string_view from) const {
  const std::string_view here = FolderOf(from);
  std::optional<size_t> best;
  for (uint32_t i : candidates) {
    if (names_[i].document != document) continue;
    const std::string_view name = Name(i);
    std::string lowered;
    std::string_view key = names_[i].document ? WithoutMd(name) : name;
    if (isFolded) {
      lowered = LowerCase(key);
      // key now views lowered, which lives as long as this round of the loop.
      key = lowered;
    }
    // The whole path, or (unless it must be whole) its last segments.
    const bool fits =
        key == want || (!whole && key.size() > want.size() &&
                        key.ends_with(want) && key[key.size() - want.size() - 1] == '/');
    // The "/" before the match keeps it to whole segments: "x/B" fits "a/x/B" but not "ax/B".
    if (!fits) continue;
    if (!best) {
      best = i;
      continue;
    }
    const bool a1 = folderOf(i) == here;
    const bool b1 = folderOf(*best) == here;
    // The linking document's own folder outranks depth: from "a/note.md", "a/B.md" beats "B.md".
    // Depth and name decide only when both files or neither lie there.
    if (a1 != b1) {
      if (a1) best = i;
      continue;
    }
    const uint32_t da = names_[i].depth, db = names_[*best].depth;
    if (da != db ? da < db : name < Name(*best)) best = i;
  }
  return best;
}

std::optional<size_t> LinkResolver::wiki(std::string_view target,
                                         std::string_view from) const {
  std::optional<WikiTarget> t = ReadWikiTarget(target);
  if (!t) return Find(from);
  const std::string_view last = LastSegment(t->path);
  // Kept between calls to reuse its memory, hence the clear before each use.
  thread_local std::vector<uint32_t> candidates;
  candidates.clear();
  byKey_.Each(last, [&](uint32_t i) {
    if (keyOf(i) == last) candidates.push_back(i);
    // Returning false keeps the probe going, as files in several folders can share this last
    // segment.
    return false;
  });
  // Files with the right last segment may still fail on folder or kind, as "X/B" does when only
  // "x/B.md" exists; the search then goes on without case.
  if (!candidates.empty()) {
    if (auto found = nearest(candidates, t->path, t->whole, t->document, false, from))
      return found;
  }
  folded();
  const std::string lower = LowerCase(t->path);
  auto it = byLowerKey_.find(LowerCase(last));
  if (it == byLowerKey_.end()) return std::nullopt;
  return nearest(it->second, lower, t->whole, t->document, true, from);
}

std::optional<size_t> LinkResolver::path(std::string_view destination,
                                         std::string_view from) const {
  std::string p;
  switch (ReadDestination(destination, &p)) {
    case Destination::kElsewhere:
      return std::nullopt;
    case Destination::kAnchor:
      return Find(from);
    case Destination::kPath:
      break;
  }
  std::optional<std::string> name = ResolveRelative(p, from);
  if (!name) return std::nullopt;
  // The path led to the top folder, which is no file, so the link counts as one to the document
  // itself.
  if (name->empty()) return Find(from);
  if (auto found = Find(*name)) return found;
  folded();
  auto it = byLowerName_.find(LowerCase(*name));
  if (it == byLowerName_.end()) return std::nullopt;
  // Of several names that differ only in case, this is the first in the listing.
  return it->second;
}

}  // namespace scribbet::files
