#pragma once

// Header fields: an ordered list whose names compare case-insensitively and
// keep the spelling they were added with.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/base/text/ascii.h"

namespace scribbet::http {

// ASCII case-insensitive equality, as header names compare.
using base::text::EqualFold;

// The bytes a string holds outside itself: none while it fits within.
inline size_t HeapBytes(const std::string& s) {
  static const size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? s.capacity() : 0;
}

// The fields live in one byte string, each as its name and its value with a
// short length before each, so that a field costs its own bytes and two or
// three more: a head of many short fields takes about what it weighs, where
// a pair of strings per field would take over ten times that.
class Headers {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  // Walks the fields in order; each view is valid until the next change.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using reference = Field;
    using pointer = void;

    Iterator() = default;
    Field operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return p_ == o.p_; }

   private:
    friend class Headers;
    explicit Iterator(const char* p) : p_(p) {}
    const char* p_ = nullptr;
  };

  struct Range {
    Iterator first, last;
    size_t count = 0;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    // Same fields in the same order, names spelled alike.
    bool operator==(const Range& o) const {
      return count == o.count && std::equal(first, last, o.first, o.last);
    }
  };

  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one: the first, in its place
  // and with its spelling, holding the new value.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of that name, if any.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  size_t Count(std::string_view name) const;

  Range Fields() const;
  // Number of fields.
  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  // Drops the fields and keeps the storage for the next ones.
  void Clear() {
    data_.clear();
    count_ = 0;
  }
  // Drops the fields and their storage.
  void Release() {
    std::string().swap(data_);
    count_ = 0;
  }
  // Room for fields of about that many bytes of names and values.
  void Reserve(size_t bytes) { data_.reserve(bytes); }
  // The memory the fields hold beyond the object itself.
  size_t StorageBytes() const { return HeapBytes(data_); }

  // Same fields in the same order, names spelled alike.
  bool operator==(const Headers& o) const {
    return count_ == o.count_ && data_ == o.data_;
  }

 private:
  // The byte offset of the first field of that name at or after from, or
  // npos; *end is set to the offset just past it.
  size_t find(std::string_view name, size_t from, size_t* end) const;

  std::string data_;
  size_t count_ = 0;
};

}  // namespace scribbet::http
