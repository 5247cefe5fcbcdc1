/*
 * Maps a file name extension to the Content-Type to send. TypeByExtension lowers the extension and
 * asks the fixed table; only on a miss does it call HostDatabase, which parses the mime.types
 * files it can open into two maps, one keyed by the extension as written and one by its lower-case
 * form. Both maps are filled before the first reader gets them and do not change afterwards, so
 * lookups need no lock beyond the once flag.
 */
#include "backend/platform/fileserver/mime.h"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <mutex>
#include <utility>

#include "backend/platform/base/text/ascii.h"
#include "backend/platform/base/text/token.h"
#include "backend/platform/base/text/utf8.h"

namespace scribbet::fileserver {

namespace {

// Keys are lower case; these rows take precedence over the host database.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTable{{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

// The usual places of a mime.types file, read in this order.
constexpr std::array<const char*, 4> kMimeFiles{
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

// Lower case, Unicode-aware beyond ASCII (the Kelvin sign lowers to "k").
// Bytes that are not valid UTF-8 are kept as they are.
std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::text::Rune r = base::text::DecodeRune(s);
    // ASCII and invalid input copy the byte at hand. Other runes are encoded anew, so the length
    // may change: the three bytes of the Kelvin sign become one.
    if (r.value < 0x80) {
      out.push_back(base::text::ToLower(s[0]));
    } else if (!r.valid) {
      out.push_back(s[0]);
    } else {
      base::text::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(
                                      static_cast<utf8proc_int32_t>(r.value))));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' ||
         c == '\v';
}

// The type of a mime.types line as it will be sent, or empty text when it is
// not a valid "type/subtype": two HTTP tokens, since it is sent as the
// Content-Type.
std::string Normalize(std::string_view mediaType) {
  size_t slash = mediaType.find('/');
  if (slash == 0 || slash == std::string_view::npos ||
      slash + 1 == mediaType.size())
    return {};
  // A second slash fails here too, as "/" is not a token character: "a/b/c" gives empty text.
  for (size_t i = 0; i < mediaType.size(); ++i) {
    if (i != slash && !base::text::IsTokenChar(mediaType[i])) return {};
  }
  std::string out = Lower(mediaType);
  if (out.starts_with("text/")) out.append("; charset=utf-8");
  return out;
}

struct Database {
  MimeMap exact;
  MimeMap lower;
};

Database LoadDatabase() {
  Database db;
  for (const char* path : kMimeFiles) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // A file that can't be opened is passed over. Those that are read go into the same maps, so a
    // later file overrides an earlier one for the same extension.
    if (fd < 0) continue;
    std::string content;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    ParseMimeTypes(content, db.exact, db.lower);
  }
  return db;
}

const Database& HostDatabase() {
  // Concurrent first callers wait in call_once until the load is done. The object is never
  // deleted, so the reference stays valid even while static objects are destroyed at exit.
  static std::once_flag once;
  static Database* db = nullptr;
  std::call_once(once, [] { db = new Database(LoadDatabase()); });
  return *db;
}

std::string_view FromTable(std::string_view lowerExt) {
  for (const auto& [ext, type] : kTable) {
    if (ext == lowerExt) return type;
  }
  return {};
}

}  // namespace

std::string_view Ext(std::string_view name) {
  // Scans from the end so that the last dot wins, and stops at a slash so that the dot in
  // "v1.2/README" is not taken. The result is a view into the caller's text and must not outlive
  // it.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

void ParseMimeTypes(std::string_view content, MimeMap& exact, MimeMap& lower) {
  while (!content.empty()) {
    size_t eol = content.find('\n');
    std::string_view line = content.substr(0, eol);
    content = eol == std::string_view::npos ? std::string_view()
                                            : content.substr(eol + 1);

    std::string_view fields[2];
    std::string type;
    size_t count = 0;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsSpace(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !IsSpace(line[i])) ++i;
      if (start == i) break;
      std::string_view field = line.substr(start, i - start);
      // Only a "#" at the start of a field begins a comment; in "a#b" it belongs to the field.
      if (field[0] == '#') break;
      if (count == 0) {
        fields[0] = field;
        ++count;
        continue;
      }
      // The type is checked when the first extension turns up, so a line with a type alone adds
      // nothing. An invalid type drops the whole line.
      if (count == 1) {
        type = Normalize(fields[0]);
        ++count;
        if (type.empty()) break;
      }
      std::string ext = ".";
      ext.append(field);
      lower.insert_or_assign(Lower(ext), type);
      exact.insert_or_assign(std::move(ext), type);
    }
  }
}

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  std::string lowered = Lower(ext);
  if (std::string_view t = FromTable(lowered); !t.empty())
    return std::string(t);
  const Database& db = HostDatabase();
  // The exact map goes first so that case can matter. After the lines "text/x-c c" and "text/x-c++
  // C", lower holds text/x-c++ for ".c", but a lookup of ".c" still finds text/x-c here.
  if (auto it = db.exact.find(std::string(ext)); it != db.exact.end())
    return it->second;
  if (auto it = db.lower.find(lowered); it != db.lower.end()) return it->second;
  return {};
}

}  // namespace scribbet::fileserver
