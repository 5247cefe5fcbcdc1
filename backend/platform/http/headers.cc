/*
 * Keeps the fields in one string, in the order they were added, each as a length-prefixed name
 * followed by a length-prefixed value. Lookups walk it from the front and compare names with
 * EqualFold, while count_ is kept in step with each change. Add appends even when the name is
 * there already, whereas Set leaves one field of that name. Reads give views into the string, so a
 * later change to the fields can invalidate them.
 */
#include "backend/platform/http/headers.h"

#include <cstdint>

namespace scribbet::http {

namespace {

// A length as seven bits a byte, low bits first, the top bit set on every
// byte but the last: one byte below 128, three for anything a head holds.
void PutLength(std::string& out, size_t n) {
  while (n >= 0x80) {
    // 300 goes out as 0xAC 0x02: its low seven bits are 44, with the top bit 0xAC, and 300 >> 7 is
    // 2.
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// p must stand on a prefix that PutLength wrote, since only a byte with a clear top bit ends the
// loop; it is left on the text's first byte.
size_t GetLength(const char*& p) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<unsigned char>(*p++);
    n |= static_cast<size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return n;
  }
}

// The view of the next length-prefixed text at p, moving p past it.
std::string_view Take(const char*& p) {
  size_t n = GetLength(p);
  std::string_view s(p, n);
  p += n;
  return s;
}

void PutField(std::string& out, std::string_view name, std::string_view value) {
  PutLength(out, name.size());
  out.append(name);
  PutLength(out, value.size());
  out.append(value);
}

}  // namespace

Headers::Field Headers::Iterator::operator*() const {
  const char* p = p_;
  std::string_view name = Take(p);
  std::string_view value = Take(p);
  return {name, value};
}

Headers::Iterator& Headers::Iterator::operator++() {
  Take(p_);
  Take(p_);
  return *this;
}

Headers::Range Headers::Fields() const {
  return {Iterator(data_.data()), Iterator(data_.data() + data_.size()),
          count_};
}

void Headers::Add(std::string_view name, std::string_view value) {
  PutField(data_, name, value);
  ++count_;
}

// Works in byte offsets into data_: gives where the matching field starts and sets *end just past
// its value, or gives npos and leaves *end as it was. from must be a field's start or the end of
// data_, because a length is read there.
size_t Headers::find(std::string_view name, size_t from, size_t* end) const {
  const char* base = data_.data();
  const char* p = base + from;
  const char* stop = base + data_.size();
  while (p < stop) {
    const char* start = p;
    std::string_view n = Take(p);
    Take(p);
    if (EqualFold(n, name)) {
      *end = static_cast<size_t>(p - base);
      return static_cast<size_t>(start - base);
    }
  }
  return std::string::npos;
}

void Headers::Set(std::string_view name, std::string_view value) {
  size_t end = 0;
  size_t at = find(name, 0, &end);
  if (at == std::string::npos) {
    Add(name, value);
    return;
  }
  // The first keeps its place and its spelling; any later ones go.
  const char* p = data_.data() + at;
  // Built apart from data_, because Take(p) views the very bytes that the replace overwrites.
  std::string field;
  PutField(field, Take(p), value);
  data_.replace(at, end - at, field);
  // Past the rewritten field by its new size, which may differ from the old; starting at it would
  // find and erase it.
  size_t from = at + field.size();
  while ((at = find(name, from, &end)) != std::string::npos) {
    data_.erase(at, end - at);
    --count_;
    from = at;
  }
}

void Headers::Del(std::string_view name) {
  size_t end = 0;
  size_t from = 0;
  size_t at;
  while ((at = find(name, from, &end)) != std::string::npos) {
    data_.erase(at, end - at);
    --count_;
    // The erase moved the next field down to at, so the search goes on there and not at end.
    from = at;
  }
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (auto [n, v] : Fields()) {
    if (EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto [n, v] : Fields()) {
    if (EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

size_t Headers::Count(std::string_view name) const {
  size_t c = 0;
  for (auto [n, v] : Fields()) {
    if (EqualFold(n, name)) ++c;
  }
  return c;
}

}  // namespace scribbet::http
