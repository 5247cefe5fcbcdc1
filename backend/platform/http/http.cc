#include "backend/platform/http/http.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace scribbet::http {

namespace {

constexpr size_t kFirstRead = 16 * 1024;  // ReadAll's first buffer

base::Error TooLarge() {
  return base::Error(base::ErrorKind::kTooLarge, "request body too large");
}

}  // namespace

std::string_view Request::Var(std::string_view name) const {
  for (const auto& [k, v] : vars) {
    if (k == name) return v;
  }
  return {};
}

Awaitable<base::Result<std::string>> ReadAll(Body& body, size_t limit) {
  int64_t announced = body.Length();
  if (announced > 0 && static_cast<uint64_t>(announced) > limit) {
    co_return TooLarge();
  }
  // Read straight into the result, which doubles as bytes come: an
  // announced length is only a claim, and reserving it up front would let a
  // head of a hundred bytes take the whole limit. The string keeps its size
  // between reads, so that each byte is zeroed once, when the buffer grows.
  // One byte more than the limit shows that the body is longer.
  size_t most = limit + 1;
  // A body of its announced length is known whole only when a read finds
  // its end; that read then needs one byte of room beyond it.
  if (announced >= 0) most = std::min(most, static_cast<size_t>(announced) + 1);
  std::string out(std::min(kFirstRead, most), '\0');
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have == most) most = limit + 1;  // longer than announced
      // Doubled, or all the way when that would stop just short; and a new
      // string of the exact size, since growing in place would at least
      // double the capacity, twice the room a body of its length needs.
      size_t next = std::min(std::max(have * 2, kFirstRead), most);
      if (most - next < kFirstRead) next = most;
      std::string bigger(next, '\0');
      std::memcpy(bigger.data(), out.data(), have);
      out.swap(bigger);
    }
    ReadResult r = co_await body.Read(
        std::span<char>(out.data() + have, out.size() - have));
    have += r.n;
    if (have > limit) co_return TooLarge();
    if (r.err) co_return r.err;
    if (r.n == 0) break;
  }
  out.resize(have);
  co_return std::move(out);  // GCC 12 copies a named local in co_return
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return {};
  }
}

}  // namespace scribbet::http
