#include "backend/platform/http/http.h"

#include <algorithm>

namespace scribbet::http {

namespace {
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) {
    return EqualFold(f.first, name);
  });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  it->second.assign(value);
  fields_.erase(
      std::remove_if(it + 1, fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); }),
      fields_.end());
}

void Headers::Del(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); }),
      fields_.end());
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

size_t Headers::Count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields_.begin(), fields_.end(),
                    [&](const Field& f) { return EqualFold(f.first, name); }));
}

std::string_view Request::Var(std::string_view name) const {
  for (const auto& [k, v] : vars) {
    if (k == name) return v;
  }
  return {};
}

Awaitable<base::Result<std::string>> ReadAll(Body& body, size_t limit) {
  std::string out;
  int64_t announced = body.Length();
  if (announced > 0 && static_cast<uint64_t>(announced) > limit) {
    co_return base::Error("request body too large");
  }
  // Read straight into the result; one byte more than the limit shows that
  // the body is longer.
  size_t step = 16 * 1024;
  if (announced >= 0) step = static_cast<size_t>(announced) + 1;
  for (;;) {
    size_t have = out.size();
    size_t room = std::min(step, limit + 1 - have);
    out.resize(have + room);
    ReadResult r = co_await body.Read(std::span<char>(out.data() + have, room));
    out.resize(have + r.n);
    if (out.size() > limit) co_return base::Error("request body too large");
    if (r.err) co_return r.err;
    if (r.n == 0) break;
    if (out.size() == out.capacity()) step = std::max<size_t>(step, out.size());
  }
  co_return out;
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
