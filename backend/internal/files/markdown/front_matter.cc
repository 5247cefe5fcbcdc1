#include "backend/internal/files/markdown/front_matter.h"

#include <string>

namespace scribbet::markdown {

namespace {

constexpr size_t npos = std::string_view::npos;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct Line {
  std::string_view text;  // without its line end
  uint32_t start = 0;     // in the document
  uint32_t number = 0;
};

// Whether line is fence ("---") with nothing but blanks after it.
bool IsFence(std::string_view line, std::string_view fence) {
  if (!line.starts_with(fence)) return false;
  for (char c : line.substr(fence.size())) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// s without a comment: a "#" after white space (or at its start), outside
// quotes, and all after it.
std::string_view WithoutComment(std::string_view s) {
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if ((c == '"' || c == '\'') && (i == 0 || IsBlank(s[i - 1]) || s[i - 1] == '[' ||
                                    s[i - 1] == ','))
      quote = c;
    if (c == '#' && (i == 0 || IsBlank(s[i - 1]))) return s.substr(0, i);
  }
  return s;
}

// A scalar without its quotes, YAML's escapes of its quotes read.
std::string Unquote(std::string_view s) {
  s = Trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      if (s[i] == '\\' && i + 2 < s.size()) {
        out += s[++i];
      } else {
        out += s[i];
      }
    }
    return out;
  }
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      out += s[i];
      if (s[i] == '\'' && s[i + 1] == '\'') ++i;
    }
    return out;
  }
  return std::string(s);
}

class TagReader {
 public:
  explicit TagReader(std::vector<FrontMatter::Tag>* out) : out_(out) {}

  // A tag as written at text (a part of line): quotes, "#" and blanks off.
  void Add(const Line& line, std::string_view text) {
    std::string tag = Unquote(text);
    std::string_view t = Trim(tag);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    t = Trim(t);
    if (t.empty()) return;
    FrontMatter::Tag out;
    out.tag = std::string(t);
    out.place.line = line.number;
    out.place.lineStart = line.start;
    out.place.lineEnd = line.start + static_cast<uint32_t>(line.text.size());
    const size_t at = text.data() - line.text.data();
    out.place.start = line.start + static_cast<uint32_t>(at);
    out.place.end = out.place.start + static_cast<uint32_t>(text.size());
    out_->push_back(std::move(out));
  }

  // Each part of text apart by commas outside quotes.
  void AddList(const Line& line, std::string_view text) {
    char quote = 0;
    size_t from = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      const char c = i < text.size() ? text[i] : ',';
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == ',') {
        Add(line, text.substr(from, i - from));
        from = i + 1;
      }
    }
  }

 private:
  std::vector<FrontMatter::Tag>* out_;
};

// Reads the value of "tags:" that begins with rest (the key's line after
// its ":"), and the lines after it that belong to it; the index of the
// first line it leaves.
size_t ReadTags(const std::vector<Line>& lines, size_t index,
                std::string_view rest, std::vector<FrontMatter::Tag>* out) {
  TagReader tags(out);
  const Line& keyLine = lines[index];
  std::string_view value = Trim(WithoutComment(rest));
  if (value.empty()) {
    // A block sequence: "- tag" items on the lines below.
    size_t i = index + 1;
    for (; i < lines.size(); ++i) {
      std::string_view t = lines[i].text;
      std::string_view body = Trim(t);
      if (body.empty() || body.front() == '#') continue;
      if (body.front() != '-' || (body.size() > 1 && !IsBlank(body[1]))) break;
      if (!IsBlank(t.front()) && t.front() != '-') break;
      tags.Add(lines[i], Trim(WithoutComment(body.substr(1))));
    }
    return i;
  }
  if (value.front() == '[') {
    // A flow sequence, perhaps over several lines.
    size_t i = index;
    std::string_view part = value.substr(1);
    for (;;) {
      const size_t close = part.find(']');
      tags.AddList(i == index ? keyLine : lines[i],
                   close == npos ? part : part.substr(0, close));
      if (close != npos || ++i >= lines.size()) break;
      part = Trim(WithoutComment(lines[i].text));
    }
    return i + 1;
  }
  std::string text = Unquote(value);
  if (text.size() == value.size()) {
    tags.AddList(keyLine, value);
  } else {
    // A quoted text: its tags lie inside the quotes.
    tags.AddList(keyLine, value.substr(1, value.size() - 2));
  }
  return index + 1;
}

}  // namespace

FrontMatter ReadFrontMatter(std::string_view text, size_t from) {
  FrontMatter fm;
  fm.end = from;
  std::vector<Line> lines;
  size_t at = from;
  uint32_t number = 1;
  bool closed = false;
  bool yaml = false;
  while (at < text.size()) {
    const size_t lf = text.find('\n', at);
    const size_t end = lf == npos ? text.size() : lf;
    size_t content = end;
    if (content > at && text[content - 1] == '\r') --content;
    const std::string_view line = text.substr(at, content - at);
    if (number == 1) {
      if (IsFence(line, "---")) {
        yaml = true;
      } else if (!IsFence(line, "+++")) {
        return fm;
      }
    } else if (IsFence(line, "...") || IsFence(line, yaml ? "---" : "+++")) {
      // TOML's data ends only at "+++".
      if (!yaml && !IsFence(line, "+++")) return fm;
      closed = true;
      fm.end = lf == npos ? text.size() : lf + 1;
      fm.nextLine = number + 1;
      break;
    } else {
      lines.push_back({line, static_cast<uint32_t>(at), number});
    }
    ++number;
    if (lf == npos) break;
    at = lf + 1;
  }
  if (!closed) {
    fm.end = from;
    return fm;
  }
  if (!yaml) return fm;
  for (size_t i = 0; i < lines.size();) {
    std::string_view line = lines[i].text;
    if (line.starts_with("tags")) {
      std::string_view after = line.substr(4);
      size_t k = 0;
      while (k < after.size() && IsBlank(after[k])) ++k;
      if (k < after.size() && after[k] == ':' &&
          (k + 1 == after.size() || IsBlank(after[k + 1]))) {
        i = ReadTags(lines, i, after.substr(k + 1), &fm.tags);
        continue;
      }
    }
    ++i;
  }
  return fm;
}

}  // namespace scribbet::markdown
