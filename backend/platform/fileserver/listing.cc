/*
 * Turns an open directory into the HTML page that lists it. ReadDirFd collects the entries in the
 * order the kernel gives them; RenderListing then sorts them and writes one link per entry,
 * passing the same name through EscapeHref for the target and EscapeHTML for the visible text. The
 * two steps share no state, and the descriptor does not outlive the first.
 */
#include "backend/platform/fileserver/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backend/platform/base/text/path_escape.h"

namespace scribbet::fileserver {

base::Result<std::vector<DirEntry>> ReadDirFd(int fd, std::string_view path) {
  // getdents64 itself rather than readdir(3): glibc reports a directory
  // removed while open as empty, which would list nothing as if it were so.
  alignas(struct dirent64) char buf[32 * 1024];
  std::vector<DirEntry> entries;
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Error::PathError("readdirent", path, err);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      // Records vary in length, so d_reclen gives the step. It is taken before the continues
      // below, or a skipped entry would be read again without end.
      off += e->d_reclen;
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      bool isDir = e->d_type == DT_DIR;
      // Some file systems leave the type unset. Not following links keeps the answer in line with
      // d_type, where a link to a directory is a link.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          int err = errno;
          if (err == ENOENT) continue;  // gone since it was read
          ::close(fd);
          return base::Error::PathError("readdirent", path, err);
        }
        isDir = S_ISDIR(st.st_mode);
      }
      entries.push_back({name, isDir});
    }
  }
  ::close(fd);
  return entries;
}

std::string EscapeHref(std::string_view name) {
  // A lone "*" stays as it is, like a request target of "*".
  if (name == "*") return std::string(name);
  std::string out;
  out.reserve(name.size() + 2);
  // A first segment with a colon would read as a scheme.
  size_t firstSlash = name.find('/');
  // Without a slash the whole name is the first segment. "a:b" becomes "./a:b", while "a/b:c"
  // needs no prefix.
  if (name.substr(0, firstSlash).find(':') != std::string_view::npos)
    out = "./";
  base::text::AppendEscapedPath(out, name);
  return out;
}

std::string EscapeHTML(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // One pass over the input, so the "&" of a reference just written is not escaped again.
  for (char c : name) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string RenderListing(std::vector<DirEntry> entries) {
  std::sort(
      entries.begin(), entries.end(),
      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string out =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const DirEntry& e : entries) {
    std::string name = e.name;
    // Added before escaping, so that the link and its text both show it.
    if (e.isDir) name.push_back('/');
    out.append("<a href=\"").append(EscapeHref(name)).append("\">");
    out.append(EscapeHTML(name)).append("</a>\n");
  }
  out.append("</pre>\n");
  return out;
}

}  // namespace scribbet::fileserver
