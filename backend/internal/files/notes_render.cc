/*
 * Builds the JSON answers by appending to one string in order, with no tree in between. Each
 * public function takes an answer already computed and drives a Writer, which places commas by
 * remembering whether the next value is the first in its container. The caller must pair the
 * brackets and call Key before every value inside a container, since the Writer checks neither.
 */
#include "backend/internal/files/notes_render.h"

#include <charconv>
#include <cstdint>

#include "backend/internal/store/json.h"

namespace scribbet::files {

namespace {

// Writes JSON members and values one after another.
class Writer {
 public:
  // Moves the buffer out, so the Writer is spent afterwards.
  std::string Take() {
    out_ += '\n';
    return std::move(out_);
  }
  Writer& Open(char c) {
    out_ += c;
    first_ = true;
    return *this;
  }
  Writer& Close(char c) {
    out_ += c;
    // The container just closed is itself a value of its parent, so the parent's next one needs a
    // comma. One flag therefore does for any depth: in [{"a":1},{"a":2}] the first '}' leaves
    // first_ false and the next Key() writes the ','.
    first_ = false;
    return *this;
  }
  // A member's name (in an object), or the place of the next value (in an
  // array, name empty).
  Writer& Key(std::string_view name = {}) {
    if (!first_) out_ += ',';
    first_ = false;
    if (!name.empty()) {
      String(name);
      out_ += ':';
    }
    return *this;
  }
  Writer& String(std::string_view s) {
    out_ += '"';
    store::AppendJSONString(out_, s);
    out_ += '"';
    return *this;
  }
  Writer& Number(uint64_t n) {
    // The largest uint64_t has 20 digits, so 24 bytes suffice. to_chars writes no terminator,
    // hence the append up to end.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out_.append(buf, end);
    return *this;
  }
  Writer& Bool(bool b) {
    out_ += b ? "true" : "false";
    return *this;
  }

 private:
  std::string out_;
  bool first_ = true;
};

void Line(Writer& w, const ShownLine& l) {
  // Takes the line's place in the array itself, so callers must not call Key first.
  w.Key().Open('{');
  w.Key("line").Number(l.line);
  w.Key("text").String(l.text);
  w.Close('}');
}

}  // namespace

// With no links the loops write nothing but the brackets remain: "outgoing":[],"backlinks":[].
std::string LinksJSON(std::string_view name, const LinksAnswer& answer) {
  Writer w;
  w.Open('{');
  w.Key("name").String(name);
  w.Key("outgoing").Open('[');
  for (const OutgoingLink& o : answer.outgoing) {
    w.Key().Open('{');
    w.Key("target").String(o.target);
    w.Key("text").String(o.text);
    w.Key("line").Number(o.line);
    w.Key("kind").String(o.wiki ? "wiki" : "markdown");
    w.Key("resolved").Bool(o.resolved);
    w.Close('}');
  }
  w.Close(']');
  w.Key("backlinks").Open('[');
  for (const Backlink& b : answer.backlinks) {
    w.Key().Open('{');
    w.Key("name").String(b.name);
    w.Key("line").Number(b.line.line);
    w.Key("text").String(b.line.text);
    w.Close('}');
  }
  w.Close(']');
  w.Key("truncated").Bool(answer.truncated);
  w.Close('}');
  return w.Take();
}

std::string TagsJSON(const std::vector<TagCount>& tags, bool truncated) {
  Writer w;
  w.Open('{');
  w.Key("tags").Open('[');
  for (const TagCount& t : tags) {
    w.Key().Open('{');
    w.Key("tag").String(t.tag);
    w.Key("count").Number(t.count);
    w.Close('}');
  }
  w.Close(']');
  w.Key("truncated").Bool(truncated);
  w.Close('}');
  return w.Take();
}

std::string TaggedJSON(std::string_view tag,
                       const std::vector<TaggedDocument>& documents,
                       bool truncated) {
  Writer w;
  w.Open('{');
  w.Key("tag").String(tag);
  w.Key("documents").Open('[');
  for (const TaggedDocument& d : documents) {
    w.Key().Open('{');
    w.Key("name").String(d.name);
    w.Key("lines").Open('[');
    for (const ShownLine& l : d.lines) Line(w, l);
    w.Close(']');
    w.Close('}');
  }
  w.Close(']');
  w.Key("truncated").Bool(truncated);
  w.Close('}');
  return w.Take();
}

std::string HeadingsJSON(std::string_view name, const HeadingsAnswer& answer) {
  Writer w;
  w.Open('{');
  w.Key("name").String(name);
  w.Key("headings").Open('[');
  for (const HeadingsAnswer::Heading& h : answer.headings) {
    w.Key().Open('{');
    // The level must not be negative: the cast would turn -1 into 18446744073709551615.
    w.Key("level").Number(static_cast<uint64_t>(h.level));
    w.Key("text").String(h.text);
    w.Key("line").Number(h.line);
    w.Close('}');
  }
  w.Close(']');
  w.Key("truncated").Bool(answer.truncated);
  w.Close('}');
  return w.Take();
}

}  // namespace scribbet::files
