#include "backend/internal/files/note_index.h"

#include <utf8proc.h>

#include <algorithm>
#include <map>

#include "backend/internal/store/json.h"
#include "backend/platform/base/text/ascii.h"

namespace scribbet::files {

namespace {

using std::string_view;

string_view Trim(string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool EndsWithMd(string_view s) {
  return s.size() >= 3 && base::text::EqualFold(s.substr(s.size() - 3), ".md");
}

// A document's name without ".md" (any case); other names as they are.
string_view Stem(string_view name) {
  return EndsWithMd(name) ? name.substr(0, name.size() - 3) : name;
}

string_view LastSegment(string_view path) {
  return path.substr(path.rfind('/') + 1);
}

string_view FolderOf(string_view name) {
  const size_t slash = name.rfind('/');
  return slash == string_view::npos ? string_view() : name.substr(0, slash);
}

size_t Depth(string_view name) {
  return static_cast<size_t>(std::count(name.begin(), name.end(), '/')) + 1;
}

// Percent escapes decoded where they make valid UTF-8, else kept.
std::string DecodeSegment(string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = base::text::HexDigitValue(s[i + 1]);
      const int lo = base::text::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  // Not UTF-8 once decoded: the segment as written.
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(out.data());
  for (utf8proc_ssize_t at = 0, n = static_cast<utf8proc_ssize_t>(out.size());
       at < n;) {
    utf8proc_int32_t cp;
    const utf8proc_ssize_t len = utf8proc_iterate(p + at, n - at, &cp);
    if (len <= 0) return std::string(s);
    at += len;
  }
  return out;
}

bool HasScheme(string_view s) {
  if (s.empty() ||
      !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
    return false;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return true;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return false;
}

void AppendString(std::string& out, string_view s) {
  out += '"';
  store::AppendJSONString(out, s);
  out += '"';
}

void AppendNumber(std::string& out, int64_t n) { out += std::to_string(n); }

}  // namespace

std::string LowerCase(string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  const auto n = static_cast<utf8proc_ssize_t>(s.size());
  for (utf8proc_ssize_t at = 0; at < n;) {
    utf8proc_int32_t cp;
    const utf8proc_ssize_t len = utf8proc_iterate(p + at, n - at, &cp);
    if (len <= 0) {
      out += s[static_cast<size_t>(at)];
      ++at;
      continue;
    }
    if (cp < 0x80) {
      out += base::text::ToLower(static_cast<char>(cp));
    } else {
      utf8proc_uint8_t buf[4];
      const utf8proc_ssize_t w =
          utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    }
    at += len;
  }
  return out;
}

NoteIndex::NoteIndex(const Listing& listing, const SearchIndex::Scans& scans)
    : listing_(listing), scans_(scans) {
  for (size_t i = 0; i < listing.files.size(); ++i) {
    const Entry& e = listing.files[i];
    const std::string key(
        LastSegment(e.document ? Stem(e.name) : string_view(e.name)));
    byKey_[key].push_back(i);
    byLowerKey_[LowerCase(key)].push_back(i);
    byLowerName_[LowerCase(e.name)].push_back(i);
    byName_.emplace(e.name, i);
  }
}

const SearchIndex::Scanned* NoteIndex::scanOf(string_view name) const {
  auto it =
      std::lower_bound(scans_.begin(), scans_.end(), name,
                       [](const std::shared_ptr<const SearchIndex::Scanned>& s,
                          string_view n) { return s->name < n; });
  return it != scans_.end() && (*it)->name == name ? it->get() : nullptr;
}

size_t NoteIndex::nearest(const std::vector<size_t>& candidates,
                          string_view from) const {
  const string_view here = FolderOf(from);
  size_t best = candidates.front();
  for (size_t c : candidates) {
    const std::string& a = listing_.files[c].name;
    const std::string& b = listing_.files[best].name;
    const bool aHere = FolderOf(a) == here, bHere = FolderOf(b) == here;
    if (aHere != bHere) {
      if (aHere) best = c;
      continue;
    }
    const size_t da = Depth(a), db = Depth(b);
    if (da != db ? da < db : a < b) best = c;
  }
  return best;
}

std::optional<std::string> NoteIndex::wiki(string_view target,
                                           string_view from) const {
  string_view t = Trim(target);
  if (t.empty()) return std::string(from);
  const bool whole = t.front() == '/';
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  // A target with an ending other than ".md" names any file by its name.
  const string_view last = LastSegment(t);
  const size_t dot = last.rfind('.');
  const bool wantsDocument =
      dot == string_view::npos || dot == 0 || EndsWithMd(t);
  if (wantsDocument) t = Stem(t);
  for (bool fold : {false, true}) {
    const std::string want = fold ? LowerCase(t) : std::string(t);
    const auto& map = fold ? byLowerKey_ : byKey_;
    auto it = map.find(fold ? LowerCase(LastSegment(t))
                            : std::string(LastSegment(t)));
    if (it == map.end()) continue;
    std::vector<size_t> fits;
    for (size_t i : it->second) {
      const Entry& e = listing_.files[i];
      if (e.document != wantsDocument) continue;
      const std::string key(e.document ? Stem(e.name) : string_view(e.name));
      const std::string k = fold ? LowerCase(key) : key;
      if (k == want || (!whole && k.size() > want.size() && k.ends_with(want) &&
                        k[k.size() - want.size() - 1] == '/'))
        fits.push_back(i);
    }
    if (!fits.empty()) return listing_.files[nearest(fits, from)].name;
  }
  return std::nullopt;
}

std::optional<std::string> NoteIndex::markdown(string_view target,
                                               string_view from) const {
  string_view dest = target.substr(0, target.find_first_of("#?"));
  if (dest.empty() || HasScheme(dest) || dest.starts_with("//"))
    return std::nullopt;
  std::vector<std::string> segments;
  if (dest.front() != '/') {
    string_view folder = FolderOf(from);
    while (!folder.empty()) {
      const size_t slash = folder.find('/');
      segments.emplace_back(folder.substr(0, slash));
      if (slash == string_view::npos) break;
      folder.remove_prefix(slash + 1);
    }
  }
  while (!dest.empty()) {
    const size_t slash = dest.find('/');
    const std::string s = DecodeSegment(dest.substr(0, slash));
    dest = slash == string_view::npos ? string_view() : dest.substr(slash + 1);
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.push_back(s);
  }
  std::string name;
  for (const std::string& s : segments) {
    if (!name.empty()) name += '/';
    name += s;
  }
  if (byName_.count(name) != 0) return name;
  auto it = byLowerName_.find(LowerCase(name));
  if (it == byLowerName_.end()) return std::nullopt;
  return listing_.files[it->second.front()].name;
}

std::optional<std::string> NoteIndex::Resolve(const NoteLink& link,
                                              string_view from) const {
  return link.kind == NoteLink::Kind::kWiki ? wiki(link.target, from)
                                            : markdown(link.target, from);
}

std::optional<std::string> NoteIndex::LinksJSON(string_view name) const {
  auto self = byName_.find(name);
  if (self == byName_.end() || !listing_.files[self->second].document)
    return std::nullopt;
  std::string out = "{\"name\":";
  AppendString(out, name);
  out += ",\"outgoing\":[";
  if (const SearchIndex::Scanned* s = scanOf(name)) {
    bool first = true;
    for (const NoteLink& l : s->scan.links) {
      std::optional<std::string> to = Resolve(l, name);
      if (!first) out += ',';
      first = false;
      out += "{\"target\":";
      AppendString(out, to ? *to : l.target);
      out += ",\"text\":";
      AppendString(out, l.text);
      out += ",\"line\":";
      AppendNumber(out, l.line);
      out += l.kind == NoteLink::Kind::kWiki ? ",\"kind\":\"wiki\""
                                             : ",\"kind\":\"markdown\"";
      out += to ? ",\"resolved\":true}" : ",\"resolved\":false}";
    }
  }
  out += "],\"backlinks\":[";
  // Only a link whose last segment names this note, in some case, can lead
  // here: the rest are not resolved at all.
  const std::string own = LowerCase(LastSegment(name));
  const std::string ownStem = LowerCase(LastSegment(Stem(name)));
  bool first = true;
  for (const auto& doc : scans_) {
    if (doc->name == name) continue;
    for (const NoteLink& l : doc->scan.links) {
      if (l.kind == NoteLink::Kind::kWiki) {
        const std::string last = LowerCase(LastSegment(Stem(Trim(l.target))));
        if (last != ownStem && !l.target.empty()) continue;
        if (l.target.empty()) continue;  // the linking note itself
      } else {
        string_view dest = l.target;
        dest = dest.substr(0, dest.find_first_of("#?"));
        if (LowerCase(DecodeSegment(LastSegment(dest))) != own) continue;
      }
      std::optional<std::string> to = Resolve(l, doc->name);
      if (!to || *to != name) continue;
      if (!first) out += ',';
      first = false;
      out += "{\"name\":";
      AppendString(out, doc->name);
      out += ",\"line\":";
      AppendNumber(out, l.line);
      out += ",\"text\":";
      AppendString(out, l.context);
      out += '}';
    }
  }
  out += "]}\n";
  return out;
}

std::optional<std::string> NoteIndex::HeadingsJSON(string_view name) const {
  auto self = byName_.find(name);
  if (self == byName_.end() || !listing_.files[self->second].document)
    return std::nullopt;
  std::string out = "{\"name\":";
  AppendString(out, name);
  out += ",\"headings\":[";
  if (const SearchIndex::Scanned* s = scanOf(name)) {
    bool first = true;
    for (const NoteHeading& h : s->scan.headings) {
      if (!first) out += ',';
      first = false;
      out += "{\"level\":";
      AppendNumber(out, h.level);
      out += ",\"text\":";
      AppendString(out, h.text);
      out += ",\"line\":";
      AppendNumber(out, h.line);
      out += '}';
    }
  }
  out += "]}\n";
  return out;
}

std::string NoteIndex::TagsJSON() const {
  std::map<string_view, int64_t> counts;
  for (const auto& doc : scans_) {
    for (const NoteTag& t : doc->scan.tags) ++counts[t.tag];
  }
  std::string out = "{\"tags\":[";
  bool first = true;
  for (const auto& [tag, count] : counts) {
    if (!first) out += ',';
    first = false;
    out += "{\"tag\":";
    AppendString(out, tag);
    out += ",\"count\":";
    AppendNumber(out, count);
    out += '}';
  }
  out += "]}\n";
  return out;
}

std::string NoteIndex::TagJSON(string_view tag) const {
  while (!tag.empty() && tag.front() == '#') tag.remove_prefix(1);
  const std::string want = LowerCase(tag);
  std::string out = "{\"tag\":";
  AppendString(out, want);
  out += ",\"documents\":[";
  bool firstDoc = true;
  for (const auto& doc : scans_) {
    bool any = false;
    for (const NoteTag& t : doc->scan.tags) {
      const std::string have = LowerCase(t.tag);
      if (have != want && !(have.size() > want.size() &&
                            have.starts_with(want) && have[want.size()] == '/'))
        continue;
      if (!any) {
        if (!firstDoc) out += ',';
        firstDoc = false;
        out += "{\"name\":";
        AppendString(out, doc->name);
        out += ",\"lines\":[";
      } else {
        out += ',';
      }
      any = true;
      out += "{\"line\":";
      AppendNumber(out, t.line);
      out += ",\"text\":";
      AppendString(out, t.context);
      out += '}';
    }
    if (any) out += "]}";
  }
  out += "]}\n";
  return out;
}

}  // namespace scribbet::files
