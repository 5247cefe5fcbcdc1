/*
 * Cleans paths by their text alone, makes them absolute, and quotes them for a shell.
 * CleanFilePath copies element by element into one output string, and AbsolutePath hands it the
 * joined path. Nothing looks a path up on disk, so symbolic links are not followed.
 */
#include "backend/platform/base/path.h"

#include <unistd.h>

#include <climits>

namespace scribbet::base {

std::string CleanFilePath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Cuts the last element with the slash before it: "a/b" becomes "a". When rooted, dotdot is
      // 1, so the first "/" stays.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A kept ".." moves dotdot past itself, so the next ".." is appended and does not remove
        // it.
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // The slash goes in before an element, never after, so no trailing one arises.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty()))
        out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanFilePath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return CleanFilePath(path);
  return CleanFilePath(std::string(cwd) + "/" + std::string(path));
}

std::string ShellWord(std::string_view path) {
  // An empty word needs quotes, or the shell would see no argument.
  bool plain = !path.empty();
  for (char c : path) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9') ||
          std::string_view("/._-+,:@%").find(c) != std::string_view::npos))
      plain = false;
  }
  if (plain) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace scribbet::base
