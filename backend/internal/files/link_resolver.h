#pragma once

// Where the links of the folder's documents lead, among the files of a
// listing (link_names.h has the rules): a wikilink to the file of its name
// nearest to the linking document (in its folder first, then the one with
// the fewest folders, then the first by name), a Markdown link to the path
// it names; each with case ignored only when no name matches as written.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/internal/files/note_scan.h"
#include "backend/internal/files/walk.h"

namespace scribbet::files {

class LinkResolver {
 public:
  // The names of listing, copied: the resolver may outlive it.
  explicit LinkResolver(const Listing& listing);
  LinkResolver(const LinkResolver&) = delete;
  LinkResolver& operator=(const LinkResolver&) = delete;

  // Whether listing holds the same names (and kinds) as the resolver was
  // made from.
  bool Fits(const Listing& listing) const;

  // The index (in the listing) of the file that link, of the document
  // from's scan, leads to; from itself for a link to a place in it. None
  // for a link elsewhere or to no file listed. Safe from several threads.
  std::optional<size_t> Resolve(const NoteScan& scan, const NoteScan::Link& link,
                                std::string_view from) const;

  // The index of the file named name exactly.
  std::optional<size_t> Find(std::string_view name) const;

  std::string_view Name(size_t index) const {
    const Named& n = names_[index];
    return std::string_view(text_).substr(n.at, n.size);
  }

 private:
  std::optional<size_t> wiki(std::string_view target, std::string_view from) const;
  std::optional<size_t> path(std::string_view destination,
                             std::string_view from) const;
  std::optional<size_t> nearest(std::span<const uint32_t> candidates,
                                std::string_view want, bool whole, bool document,
                                bool folded, std::string_view from) const;
  // The lower-case maps, made when a link first needs them.
  void folded() const;
  // What a wikilink finds file i by: its last segment (without ".md" for a
  // document).
  std::string_view keyOf(size_t i) const {
    const Named& n = names_[i];
    return std::string_view(text_).substr(n.at + n.last, n.keySize);
  }
  std::string_view folderOf(size_t i) const {
    const Named& n = names_[i];
    return std::string_view(text_).substr(n.at, n.last == 0 ? 0 : n.last - 1);
  }

  // Names by a hash of theirs, the hash's top half kept beside each for
  // telling them apart without looking: an open table, probed a slot at a
  // time, that keeps the order names went in.
  class Table {
   public:
    explicit Table(size_t names);
    void Add(std::string_view key, uint32_t index);
    // Calls f(index) for each name added under a key of key's hash, in
    // the order added, until f returns true.
    template <class F>
    void Each(std::string_view key, F f) const;

   private:
    std::vector<uint64_t> slots_;  // hash top << 32 | index + 1; 0 empty
    size_t mask_ = 0;
  };

  // The names, one after another in text_, with what resolving looks at.
  struct Named {
    uint32_t at = 0, size = 0;
    uint32_t last = 0;     // where the last segment begins, in the name
    uint32_t keySize = 0;  // of keyOf
    uint32_t depth = 0;    // segments
    bool document = false;
  };
  std::string text_;
  std::vector<Named> names_;
  Table byKey_;
  Table byName_;
  mutable std::once_flag foldedOnce_;
  mutable std::unordered_map<std::string, std::vector<uint32_t>> byLowerKey_;
  mutable std::unordered_map<std::string, uint32_t> byLowerName_;
};

}  // namespace scribbet::files
