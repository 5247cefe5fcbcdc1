#include "backend/platform/fileserver/fileserver.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/platform/base/fd.h"
#include "backend/platform/base/file_system.h"
#include "backend/platform/base/path.h"
#include "backend/platform/fileserver/conditional.h"
#include "backend/platform/fileserver/listing.h"
#include "backend/platform/fileserver/mime.h"
#include "backend/platform/fileserver/range.h"
#include "backend/platform/fileserver/sniff.h"
#include "backend/platform/http/blocking.h"
#include "backend/platform/http/error_log.h"

namespace scribbet::fileserver {

namespace {

constexpr std::string_view kIndexPage = "/index.html";
// Non-blocking so that a FIFO in the tree cannot stall the thread at open.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// The last element of a slash-separated path, "/" for only slashes and "."
// for empty text.
std::string_view Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// No header value may carry a line break.
std::string HeaderSafe(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

void Redirect(http::ResponseWriter& w, const http::Request& r,
              std::string location) {
  if (!r.rawQuery.empty()) location.append("?").append(r.rawQuery);
  w.Header().Set("Location", HeaderSafe(std::move(location)));
  w.WriteHeader(301);
}

http::Awaitable<> Error(http::ResponseWriter& w, std::string_view message,
                        int code) {
  http::Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body.push_back('\n');
  // A failed send means the client has gone; there is no one to tell.
  static_cast<void>(co_await w.Write(body));
}

// An error about the content itself: validators already set must not
// describe the error text.
http::Awaitable<> ContentError(http::ResponseWriter& w,
                               std::string_view message, int code) {
  http::Headers& h = w.Header();
  for (std::string_view name :
       {"Cache-Control", "Content-Encoding", "Etag", "Last-Modified"}) {
    h.Del(name);
  }
  co_await Error(w, message, code);
}

void WriteNotModified(http::ResponseWriter& w) {
  http::Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

// Whether some leading part of path (the whole included) exists and is not
// a directory, so that the path runs through a file.
bool RunsThroughFile(const std::string& path) {
  for (size_t end = 0; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    if (end == 0 || path[end - 1] == '/') continue;  // an empty element
    struct stat st {};
    if (::stat(path.substr(0, end).c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

struct Failure {
  std::string_view message;
  int code;
};

Failure FailureOf(int err) {
  if (err == ENOENT) return {"404 page not found", 404};
  if (err == EACCES || err == EPERM) return {"403 Forbidden", 403};
  return {"500 Internal Server Error", 500};
}

// Opening a name below a file fails with ENOTDIR (or worse); that is a
// missing name, not a server fault. A path longer than the system takes is
// the client's too: a name no file can have is not found, a path past the
// system's limit too long to look up.
Failure OpenFailureOf(int err, const std::string& path) {
  if (err == ENAMETOOLONG) {
    if (path.size() >= PATH_MAX) return {"414 URI Too Long", 414};
    return FailureOf(ENOENT);
  }
  if (err != ENOENT && err != EACCES && err != EPERM && RunsThroughFile(path)) {
    return FailureOf(ENOENT);
  }
  return FailureOf(err);
}

// Reads up to kSniffLen leading bytes; read errors just end the sample.
std::string ReadSample(int fd) {
  std::string buf(kSniffLen, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Whether the file changed so recently that another change within the same
// clock tick could go unseen by its validators.
bool Unsettled(const struct stat& st, std::chrono::nanoseconds settle) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t settled = Nanos(now) - settle.count();
  return Nanos(st.st_mtim) > settled || Nanos(st.st_ctim) > settled;
}

// The tag of content, read off the event loop where it is not kept. The
// blocking part gives back no string itself: GCC 12 then warns of a
// mismatched delete of the coroutine frame (-Wmismatched-new-delete).
http::Awaitable<std::string> ContentTag(ContentTags& tags, int fd,
                                        const struct stat& st) {
  std::string tag;
  base::Error done = co_await http::RunBlocking([&] {
    tag = tags.Get(fd, st);
    return base::Error();
  });
  (void)done;
  co_return tag;
}

// GCC 12 at -O2 takes the frame's own deallocation at the end of this
// coroutine for a mismatched delete (the frame's allocator is the one
// operator new of the same class); the warning is false here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
http::Awaitable<> ServeContent(http::ResponseWriter& w, const http::Request& r,
                               std::string_view name, const struct stat& st,
                               int fd, const Options& options,
                               ContentTags* tags) {
  std::optional<int64_t> modtime =
      Validator(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  std::string etag;
  bool sendValidators = true, sendTag = true;
  if (options.exactValidators) {
    sendValidators = !Unsettled(st, options.settle);
    if (tags != nullptr && st.st_size <= options.contentTagBytes) {
      etag = co_await ContentTag(*tags, fd, st);
    } else {
      etag = EntityTag(st);
      sendTag = sendValidators;
    }
  }
  http::Headers& h = w.Header();
  if (sendValidators && modtime)
    h.Set("Last-Modified", FormatHTTPDate(*modtime));
  if (sendTag && !etag.empty()) h.Set("ETag", etag);

  Conditions cond = EvaluateConditions(r.method, r.headers, modtime, etag);
  if (cond.outcome == Outcome::kPreconditionFailed) {
    w.WriteHeader(412);
    co_return;
  }
  if (cond.outcome == Outcome::kNotModified) {
    WriteNotModified(w);
    co_return;
  }

  std::string ctype;
  if (auto preset = h.Get("Content-Type")) {
    ctype = *preset;
  } else {
    ctype = TypeByExtension(Ext(name));
    if (ctype.empty()) {
      ctype = DetectContentType(ReadSample(fd));
      if (::lseek(fd, 0, SEEK_SET) != 0) {
        co_await ContentError(w, "seeker can't seek", 500);
        co_return;
      }
    }
    h.Set("Content-Type", ctype);
  }

  int64_t size = st.st_size;
  if (size < 0) {
    co_await ContentError(w, "negative content size computed", 500);
    co_return;
  }

  base::Result<std::vector<ByteRange>> parsed = ParseRange(cond.range, size);
  const bool noOverlap =
      !parsed.Ok() && parsed.Err().Is(base::ErrorKind::kOutOfRange);
  std::vector<ByteRange> ranges;
  if (parsed.Ok()) {
    ranges = std::move(parsed.Value());
  } else if (!noOverlap || size != 0) {
    // An empty file answers a range request whole: some clients send a
    // Range with every request.
    if (noOverlap) {
      h.Set("Content-Range", "bytes */" + std::to_string(size));
    }
    co_await ContentError(w, parsed.Err().Message(), 416);
    co_return;
  }
  // Asking for more than the whole, in pieces, is abuse or confusion.
  if (SumRanges(ranges) > size) ranges.clear();

  int code = 200;
  int64_t sendSize = size;
  std::string boundary;
  if (ranges.size() == 1) {
    code = 206;
    sendSize = ranges[0].length;
    h.Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = RandomBoundary();
    sendSize = MultipartLength(boundary, ranges, ctype, size);
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  if (r.method == "HEAD") co_return;

  // A failed send means the client has gone; there is no one to tell.
  if (ranges.size() <= 1) {
    int64_t start = ranges.empty() ? 0 : ranges[0].start;
    if (sendSize > 0)
      static_cast<void>(co_await w.SendFile(fd, start, sendSize));
    co_return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (co_await w.Write(PartHeader(boundary, i == 0, ranges[i], ctype, size)))
      co_return;
    if (co_await w.SendFile(fd, ranges[i].start, ranges[i].length)) co_return;
  }
  static_cast<void>(co_await w.Write(MultipartTrailer(boundary)));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

http::Awaitable<> ServeDirectory(http::ResponseWriter& w,
                                 const http::Request& r, const struct stat& st,
                                 base::UniqueFd fd, const std::string& path) {
  std::optional<int64_t> modtime =
      Validator(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (NotModifiedSince(r.method, r.headers, modtime)) {
    WriteNotModified(w);
    co_return;
  }
  if (modtime) w.Header().Set("Last-Modified", FormatHTTPDate(*modtime));
  base::Result<std::vector<DirEntry>> entries = ReadDirFd(fd.Release(), path);
  if (!entries.Ok()) {
    http::LogError("http: error reading directory: " + entries.Err().Message());
    co_await Error(w, "Error reading directory", 500);
    co_return;
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  // A failed send means the client has gone; there is no one to tell.
  static_cast<void>(
      co_await w.Write(RenderListing(std::move(entries.Value()))));
}

// Whether a segment of the cleaned name begins with ".".
bool HasDotSegment(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.' && (i == 0 || name[i - 1] == '/')) return true;
  }
  return false;
}

}  // namespace

std::string EntityTag(const struct stat& st) {
  // One 64-bit mix of the fields: a change to any of them changes the tag.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (uint64_t v :
       {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
        static_cast<uint64_t>(st.st_size),
        static_cast<uint64_t>(Nanos(st.st_mtim)),
        static_cast<uint64_t>(Nanos(st.st_ctim))}) {
    x ^= v + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int shift = 60; shift >= 0; shift -= 4) tag += kHex[(x >> shift) & 0xf];
  tag += '"';
  return tag;
}

FileServer::FileServer(std::string root, Options options)
    : root_(std::move(root)), options_(std::move(options)) {
  if (options_.exactValidators && options_.contentTagBytes > 0)
    tags_ = std::make_unique<ContentTags>(options_.settle);
}

http::Awaitable<> FileServer::ServeHTTP(http::ResponseWriter& w,
                                        http::Request& r) {
  for (const auto& [key, value] : options_.headers.Fields())
    w.Header().Set(key, value);
  std::string upath = r.path;
  if (!options_.stripPrefix.empty() && upath.starts_with(options_.stripPrefix))
    upath.erase(0, options_.stripPrefix.size());
  if (!upath.starts_with('/')) upath.insert(0, "/");
  const std::string name = base::CleanFilePath(upath);

  // Index pages live at their directory's URL.
  if (options_.directories && upath.ends_with(kIndexPage)) {
    Redirect(w, r, "./");
    co_return;
  }
  if (name.find('\0') != std::string::npos ||
      (options_.hideDotNames && HasDotSegment(name))) {
    co_await Error(w, "404 page not found", 404);
    co_return;
  }

  const std::string path = base::CleanFilePath(
      (root_.empty() ? std::string(".") : root_) + "/" + name);
  base::UniqueFd fd(::open(path.c_str(), kOpenFlags));
  if (fd.Get() < 0) {
    Failure f = OpenFailureOf(errno, path);
    co_await Error(w, f.message, f.code);
    co_return;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    Failure f = FailureOf(errno);
    co_await Error(w, f.message, f.code);
    co_return;
  }

  if ((S_ISDIR(st.st_mode) && !options_.directories) ||
      (!S_ISDIR(st.st_mode) && !options_.specialFiles &&
       (!S_ISREG(st.st_mode) || base::OnPseudoFileSystem(fd.Get(), st)))) {
    co_await Error(w, "404 page not found", 404);
    co_return;
  }

  const bool slash = upath.back() == '/';
  if (S_ISDIR(st.st_mode) && !slash) {
    Redirect(w, r, std::string(Base(upath)) + "/");
    co_return;
  }
  if (!S_ISDIR(st.st_mode) && slash) {
    std::string_view base = Base(upath);
    if (base == "/" || base == ".") {
      // The root itself is a file: there is nothing to go up to.
      co_await Error(w, "attempting to traverse a non-directory", 500);
      co_return;
    }
    Redirect(w, r, "../" + std::string(base));
    co_return;
  }

  std::string_view servedName = Base(name);
  if (S_ISDIR(st.st_mode)) {
    // An index.html that is itself a directory is no index page.
    base::UniqueFd index(::openat(fd.Get(), "index.html", kOpenFlags));
    struct stat ist {};
    if (index.Get() >= 0 && ::fstat(index.Get(), &ist) == 0 &&
        !S_ISDIR(ist.st_mode)) {
      fd = std::move(index);
      st = ist;
      servedName = kIndexPage.substr(1);
    }
  }
  if (S_ISDIR(st.st_mode)) {
    co_await ServeDirectory(w, r, st, std::move(fd), path);
    co_return;
  }
  co_await ServeContent(w, r, servedName, st, fd.Get(), options_, tags_.get());
}

std::string FileServer::TagOf(int fd, const struct stat& st) {
  if (tags_ != nullptr && st.st_size <= options_.contentTagBytes)
    return tags_->Get(fd, st);
  return EntityTag(st);
}

}  // namespace scribbet::fileserver
