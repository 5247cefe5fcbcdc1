#include "backend/platform/http/conn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "backend/platform/http/error_log.h"

namespace scribbet::http::internal {

namespace {

using boost::system::error_code;
namespace beasthttp = boost::beast::http;

constexpr size_t kBlockSize = 8192;  // pooled read buffer
constexpr size_t kMinRead = 4096;    // least free space for a read
// Connections per thread up to which an idle one keeps its coroutine.
constexpr size_t kCoroutineConns = 128;
constexpr size_t kBufferedBody = 2048;  // body bytes held to learn the length
constexpr size_t kMaxDrain =
    256 * 1024;  // unread body drained to keep a connection
constexpr size_t kOptionsDrain = 4096;  // body bytes read for "OPTIONS *"
// A file up to kWholeFileBytes goes out with its head in one write, which
// saves sendfile and the signal mask calls around it; a longer one goes
// wholly by sendfile, its head held back (MSG_MORE) to share a segment.
constexpr int64_t kWholeFileBytes = 65536;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Storage of a request's head kept between requests, per string.
constexpr size_t kKeptRequestBytes = 1024;

constexpr auto kUse = asio::use_awaitable;

// Per-thread pools, so that busy connections reuse storage and idle ones
// hold none. Each is bounded, and what a burst of connections left in them
// goes back: once a second while a pool holds anything, it frees what it did
// not hand out since the last look.
constexpr size_t kPooledBlocks = 64;
constexpr size_t kPooledStrings = 64;
constexpr size_t kPooledStringBytes = 1 << 20;   // in all, per thread
constexpr size_t kPooledStringMost = 64 * 1024;  // the largest one kept
constexpr auto kPoolLook = std::chrono::seconds(1);

struct Pools {
  std::vector<char*> blocks;
  std::vector<std::string> strings;
  size_t stringBytes = 0;
  // The fewest spare ones since the last look: that many went unused.
  size_t unusedBlocks = 0;
  size_t unusedStrings = 0;
  asio::io_context* io = nullptr;  // this thread's loop, once bound
  std::optional<asio::steady_timer> timer;
  bool looking = false;

  Pools() {
    blocks.reserve(kPooledBlocks);
    strings.reserve(kPooledStrings);
  }
  ~Pools() {
    for (char* b : blocks) delete[] b;
  }
};
thread_local Pools tPools;

void LookAtPools();

void ArmPoolLook() {
  Pools& p = tPools;
  if (p.looking || p.io == nullptr) return;
  if (!p.timer) p.timer.emplace(*p.io);
  p.looking = true;
  p.timer->expires_after(kPoolLook);
  p.timer->async_wait([](const error_code& ec) {
    tPools.looking = false;
    if (!ec) LookAtPools();
  });
}

void LookAtPools() {
  Pools& p = tPools;
  for (; p.unusedBlocks > 0 && !p.blocks.empty(); --p.unusedBlocks) {
    delete[] p.blocks.back();
    p.blocks.pop_back();
  }
  for (; p.unusedStrings > 0 && !p.strings.empty(); --p.unusedStrings) {
    p.stringBytes -= p.strings.back().capacity();
    p.strings.pop_back();
  }
  p.unusedBlocks = p.blocks.size();
  p.unusedStrings = p.strings.size();
  if (!p.blocks.empty() || !p.strings.empty()) ArmPoolLook();
}

char* TakeBlock() {
  Pools& p = tPools;
  if (!p.blocks.empty()) {
    char* b = p.blocks.back();
    p.blocks.pop_back();
    p.unusedBlocks = std::min(p.unusedBlocks, p.blocks.size());
    return b;
  }
  return new char[kBlockSize];
}

void GiveBlock(char* b) {
  Pools& p = tPools;
  if (p.blocks.size() < kPooledBlocks) {
    p.blocks.push_back(b);
    ArmPoolLook();
  } else {
    delete[] b;
  }
}

std::string TakeString() {
  Pools& p = tPools;
  if (!p.strings.empty()) {
    std::string s = std::move(p.strings.back());
    p.strings.pop_back();
    p.stringBytes -= s.capacity();
    p.unusedStrings = std::min(p.unusedStrings, p.strings.size());
    return s;
  }
  std::string s;
  s.reserve(512);
  return s;
}

void GiveString(std::string& s) {
  Pools& p = tPools;
  size_t cap = s.capacity();
  if (cap <= 15) return;
  if (cap <= kPooledStringMost && p.stringBytes + cap <= kPooledStringBytes &&
      p.strings.size() < kPooledStrings) {
    s.clear();
    p.stringBytes += cap;
    p.strings.push_back(std::move(s));
    ArmPoolLook();
  }
  std::string().swap(s);
}

// The Date value for the current second, formatted once per second per
// thread.
std::string_view HTTPDate() {
  thread_local time_t last = -1;
  thread_local char buf[32];
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != last) {
    last = ts.tv_sec;
    std::tm tm{};
    gmtime_r(&ts.tv_sec, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                            "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                              "May", "Jun", "Jul", "Aug",
                                              "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') ||
         kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Whether a comma-separated header value holds token (any case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) {
      part.remove_prefix(1);
    }
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) {
      part.remove_suffix(1);
    }
    if (EqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// "<hex>\r\n" for a chunk of n bytes, into buf; returns its length.
size_t ChunkHeader(char* buf, size_t size, uint64_t n) {
  auto [end, ec] = std::to_chars(buf, buf + size - 2, n, 16);
  end[0] = '\r';
  end[1] = '\n';
  return static_cast<size_t>(end + 2 - buf);
}

std::string PeerText(const tcp::socket& s) {
  error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string text = a.to_string();
  if (a.is_v6()) text = "[" + text + "]";
  return text + ":" + std::to_string(ep.port());
}

base::Error BodyError(const error_code& ec, bool timedOut) {
  if (timedOut) return base::Error("i/o timeout");
  if (ec == asio::error::eof) return base::Error("unexpected EOF");
  if (ec.category() == asio::error::get_system_category()) {
    return base::Error::FromErrno(ec.value());
  }
  return base::Error(ec.message());
}

}  // namespace

// ---- Worker ----

void BindThreadPools(asio::io_context& io) { tPools.io = &io; }

void Worker::Add(Conn* c) {
  std::lock_guard lock(mu);
  c->next = head;
  if (head != nullptr) head->prev = c;
  head = c;
  count.fetch_add(1, std::memory_order_relaxed);
}

void Worker::Remove(Conn* c) {
  std::lock_guard lock(mu);
  if (c->prev != nullptr) {
    c->prev->next = c->next;
  } else if (head == c) {
    head = c->next;
  } else {
    return;  // not listed
  }
  count.fetch_sub(1, std::memory_order_relaxed);
  if (c->next != nullptr) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

// ---- InBuffer ----

std::span<char> InBuffer::Prepare(size_t min) {
  if (data_ == nullptr) {
    if (!lease_.Resize(kBlockSize)) return {};
    try {
      data_ = TakeBlock();
    } catch (...) {
      (void)lease_.Resize(0);
      throw;
    }
    cap_ = kBlockSize;
  }
  if (cap_ - end_ < min && begin_ > 0) {
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (cap_ - end_ < min) {
    size_t cap = std::max(std::min(cap_ * 2, most_), end_ + min);
    if (!lease_.Resize(cap)) return {};
    char* grown;
    try {
      grown = new char[cap];
    } catch (...) {
      (void)lease_.Resize(cap_);
      throw;
    }
    std::memcpy(grown, data_, end_);
    if (cap_ == kBlockSize) {
      GiveBlock(data_);
    } else {
      delete[] data_;
    }
    data_ = grown;
    cap_ = cap;
  }
  return {data_ + end_, cap_ - end_};
}

void InBuffer::Shrink() {
  if (cap_ <= kBlockSize) return;
  if (Empty()) return Release();
  if (Size() > kBlockSize / 2) return;
  char* small = TakeBlock();
  std::memcpy(small, data_ + begin_, Size());
  end_ = Size();
  begin_ = 0;
  delete[] data_;
  data_ = small;
  cap_ = kBlockSize;
  (void)lease_.Resize(cap_);  // smaller: always granted
}

void InBuffer::Release() {
  if (Empty()) drop();
}

void InBuffer::drop() {
  if (data_ == nullptr) return;
  if (cap_ == kBlockSize) {
    GiveBlock(data_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  cap_ = begin_ = end_ = 0;
  (void)lease_.Resize(0);
}

// ---- BodyReader ----

void BodyReader::Reset(int64_t length, bool done, bool expectContinue) {
  length_ = length;
  done_ = done;
  expectContinue_ = expectContinue;
  continueSent_ = false;
  err_ = {};
}

Awaitable<ReadResult> BodyReader::Read(std::span<char> buf) {
  return read(buf.data(), buf.size(), false);
}

Awaitable<bool> BodyReader::Discard(size_t limit) {
  size_t left = limit;
  while (!done_ && !err_ && left > 0) {
    ReadResult r = co_await read(nullptr, left, true);
    if (r.err || (r.n == 0 && !done_)) break;
    left -= std::min(left, r.n);
  }
  // The end of the body may be known only after one more look.
  if (!done_ && !err_ && c_.parser_->is_done()) done_ = true;
  co_return done_;
}

ReadResult BodyReader::fail(base::Error err, size_t got) {
  err_ = std::move(err);
  c_.closeAfter_ = true;
  if (got > 0) return ReadResult{got, {}};
  return ReadResult{0, err_};
}

Awaitable<ReadResult> BodyReader::read(char* out, size_t size, bool discard) {
  if (err_) co_return ReadResult{0, err_};
  if (done_ || size == 0) co_return ReadResult{};
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!c_.w_.HeadSent()) {
      static constexpr std::string_view kContinue =
          "HTTP/1.1 100 Continue\r\n\r\n";
      asio::const_buffer b(kContinue.data(), kContinue.size());
      if (!co_await c_.send(std::span(&b, 1))) {
        err_ = base::Error("write: broken pipe");
        co_return ReadResult{0, err_};
      }
    }
  }
  RequestParser& p = *c_.parser_;
  const Options& opts = c_.core_.opts;
  size_t got = 0;
  for (;;) {
    if (p.is_done()) {
      done_ = true;
      co_return ReadResult{got, {}};
    }
    // Bytes already received go first.
    if (!c_.in_.Empty()) {
      if (discard) {
        p.SetDiscard(size - got);
      } else {
        p.SetSink(std::span<char>(out + got, size - got));
      }
      error_code ec;
      std::string_view data = c_.in_.Data();
      size_t n = p.put(asio::buffer(data.data(), data.size()), ec);
      c_.in_.Consume(n);
      got += p.SinkUsed();
      if (ec && ec != beasthttp::error::need_more) {
        co_return fail(base::Error(ec.message()), got);
      }
      if (p.is_done()) continue;
      if (got == size) co_return ReadResult{got, {}};
      if (!ec && n > 0) continue;  // a chunk header, or more data follows
      // What is left is a chunk-size line, or the last chunk and its
      // trailers, not yet complete: it may take what the head left.
      if (!c_.in_.Empty() &&
          c_.in_.Size() + c_.headBytes_ >= opts.maxHeaderBytes) {
        co_return fail(base::Error("http: chunk line or trailers too long"),
                       got);
      }
    }
    // Then data goes straight from the socket into the caller's buffer, as
    // much as is waiting, with no copy on the way.
    if (!discard && c_.in_.Empty() && p.AtBodyData()) {
      if (!co_await readInto(out, size, &got, got == 0)) {
        co_return fail(err_, got);
      }
      if (got == size || (got > 0 && c_.in_.Empty())) {
        if (p.is_done()) done_ = true;
        co_return ReadResult{got, {}};
      }
      continue;
    }
    if (got > 0) co_return ReadResult{got, {}};
    error_code ec;
    c_.setDeadline(Clock::now() + opts.bodyTimeout, Conn::Expiry::kCancel);
    co_await c_.readSome(ec);
    c_.clearDeadline();
    if (ec) co_return fail(BodyError(ec, c_.timedOut_), 0);
  }
}

Awaitable<bool> BodyReader::readInto(char* out, size_t size, size_t* got,
                                     bool wait) {
  RequestParser& p = *c_.parser_;
  char* at = out + *got;
  size_t room = size - *got;
  // Never past the body's end: the bytes after it belong to the next
  // request. A chunked body's end is only found by parsing.
  if (auto left = p.content_length_remaining()) {
    room = static_cast<size_t>(std::min<uint64_t>(room, *left));
  }
  c_.in_.Release();  // nothing of the body passes through it now
  error_code ec;
  size_t n = c_.sock_.read_some(asio::buffer(at, room), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    if (!wait) co_return true;
    ec = {};
    c_.setDeadline(Clock::now() + c_.core_.opts.bodyTimeout,
                   Conn::Expiry::kCancel);
    n = co_await c_.sock_.async_read_some(asio::buffer(at, room),
                                          asio::redirect_error(kUse, ec));
    c_.clearDeadline();
  }
  if (!ec && n == 0) ec = asio::error::eof;
  if (ec) {
    err_ = BodyError(ec, c_.timedOut_);
    co_return false;
  }
  // Parse the bytes where they lie: data moves down over the framing.
  p.SetSink(std::span<char>(at, room));
  size_t used = 0;
  while (used < n && !p.is_done()) {
    size_t k = p.put(asio::buffer(at + used, n - used), ec);
    used += k;
    if (ec == beasthttp::error::need_more) break;
    if (ec) {
      *got += p.SinkUsed();
      err_ = base::Error(ec.message());
      co_return false;
    }
    if (k == 0) break;
  }
  *got += p.SinkUsed();
  // An unfinished chunk-size line, or what follows the body, waits in the
  // input buffer for the next parse.
  if (used < n) {
    std::span<char> space = c_.in_.Prepare(n - used);
    if (space.empty()) {
      err_ = base::Error::FromErrno(ENOBUFS);
      co_return false;
    }
    std::memcpy(space.data(), at + used, n - used);
    c_.in_.Commit(n - used);
  }
  co_return true;
}

// ---- Writer ----

void Writer::Reset(bool isHead, bool http11) {
  header_.Clear();
  status_ = 200;
  wroteHeader_ = false;
  headSent_ = false;
  isHead_ = isHead;
  http11_ = http11;
  bodyAllowed_ = true;
  declared_ = -1;
  written_ = 0;
  hasDate_ = false;
  hasConnection_ = false;
  connection_.clear();
  framing_ = Framing::kNone;
  head_.clear();
  body_.clear();
}

void Writer::Release() {
  GiveString(head_);
  GiveString(body_);
}

void Writer::WriteHeader(int status) {
  if (wroteHeader_) return;
  if (status >= 100 && status < 200)
    return;  // informational answers are not sent
  if (status < 100 || status > 999) {
    LogError("http: invalid WriteHeader code " + std::to_string(status));
    status = 500;
  }
  wroteHeader_ = true;
  status_ = status;
  bodyAllowed_ = status != 204 && status != 304;

  // The handler's fields are fixed now; framing fields follow at flush.
  if (head_.capacity() < 256) head_ = TakeString();
  head_.assign("HTTP/1.1 ");
  AppendInt(head_, status);
  head_.push_back(' ');
  std::string_view text = StatusText(status);
  if (text.empty()) {
    head_.append("status code ");
    AppendInt(head_, status);
  } else {
    head_.append(text);
  }
  head_.append("\r\n");
  for (const auto& [name, value] : header_.Fields()) {
    if (!ValidFieldName(name)) continue;
    if (EqualFold(name, "Transfer-Encoding")) continue;  // framing is ours
    if (EqualFold(name, "Connection")) {
      // Written with the framing fields, or replaced when closing.
      if (!hasConnection_) connection_.assign(value);
      hasConnection_ = true;
      continue;
    }
    if (EqualFold(name, "Date")) hasDate_ = true;
    if (EqualFold(name, "Content-Length")) {
      if (!bodyAllowed_) continue;
      int64_t v = -1;
      auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size() || v < 0 ||
          declared_ >= 0) {
        if (declared_ < 0) {
          LogError("http: invalid Content-Length of \"" + std::string(value) +
                   "\"");
        }
        continue;
      }
      declared_ = v;
    }
    head_.append(name).append(": ");
    for (char c : value) head_.push_back(c == '\r' || c == '\n' ? ' ' : c);
    head_.append("\r\n");
  }
}

void Writer::buildHead(bool finished) {
  int64_t length = -1;  // a Content-Length we add
  if (!bodyAllowed_) {
    framing_ = Framing::kNone;
  } else if (declared_ >= 0) {
    framing_ = isHead_ ? Framing::kNone : Framing::kLength;
  } else if (finished &&
             (isHead_ ? written_ > 0 &&
                            written_ <= static_cast<int64_t>(kBufferedBody)
                      : true)) {
    length = isHead_ ? written_ : static_cast<int64_t>(body_.size());
    framing_ = isHead_ ? Framing::kNone : Framing::kLength;
  } else if (isHead_) {
    framing_ = Framing::kNone;
  } else if (http11_) {
    framing_ = Framing::kChunked;
  } else {
    framing_ = Framing::kUntilClose;
    c_.closeAfter_ = true;
  }

  bool handlerClose = hasConnection_ && HasToken(connection_, "close");
  if (handlerClose || c_.core_.shuttingDown.load(std::memory_order_relaxed)) {
    c_.closeAfter_ = true;
  }
  if (!hasDate_) head_.append("Date: ").append(HTTPDate()).append("\r\n");
  if (length >= 0) {
    head_.append("Content-Length: ");
    AppendInt(head_, length);
    head_.append("\r\n");
  }
  if (framing_ == Framing::kChunked)
    head_.append("Transfer-Encoding: chunked\r\n");
  if (c_.closeAfter_) {
    if (handlerClose) {
      head_.append("Connection: ").append(connection_).append("\r\n");
    } else if (http11_) {
      head_.append("Connection: close\r\n");
    }
  } else if (hasConnection_) {
    head_.append("Connection: ").append(connection_).append("\r\n");
  } else if (!http11_) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
}

Awaitable<base::Error> Writer::flush(std::string_view data, bool finished) {
  buildHead(finished);
  headSent_ = true;
  char chunk[24];
  std::array<asio::const_buffer, 5> bufs;
  size_t n = 0;
  bufs[n++] = asio::buffer(head_);
  size_t bodyLen = body_.size() + data.size();
  if (framing_ != Framing::kNone && bodyLen > 0) {
    bool chunked = framing_ == Framing::kChunked;
    if (chunked)
      bufs[n++] =
          asio::buffer(chunk, ChunkHeader(chunk, sizeof chunk, bodyLen));
    if (!body_.empty()) bufs[n++] = asio::buffer(body_);
    if (!data.empty()) bufs[n++] = asio::buffer(data.data(), data.size());
    if (chunked) bufs[n++] = asio::buffer("\r\n", 2);
  }
  bool ok = co_await c_.send(std::span(bufs.data(), n));
  body_.clear();
  if (!ok) co_return base::Error("write: broken pipe");
  co_return base::Error();
}

Awaitable<base::Error> Writer::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  if (c_.broken_) co_return base::Error("write: broken pipe");
  if (!bodyAllowed_) {
    co_return base::Error(
        "http: request method or response status code does not allow body");
  }
  if (data.empty()) co_return base::Error();
  if (declared_ >= 0 &&
      written_ + static_cast<int64_t>(data.size()) > declared_) {
    co_return base::Error("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<int64_t>(data.size());
  if (isHead_) co_return base::Error();
  if (!headSent_) {
    if (body_.size() + data.size() <= kBufferedBody) {
      if (body_.empty() && body_.capacity() < 512) body_ = TakeString();
      body_.append(data);
      co_return base::Error();
    }
    co_return co_await flush(data, false);
  }
  char chunk[24];
  std::array<asio::const_buffer, 3> bufs;
  size_t n = 0;
  bool chunked = framing_ == Framing::kChunked;
  if (chunked)
    bufs[n++] =
        asio::buffer(chunk, ChunkHeader(chunk, sizeof chunk, data.size()));
  bufs[n++] = asio::buffer(data.data(), data.size());
  if (chunked) bufs[n++] = asio::buffer("\r\n", 2);
  if (!co_await c_.send(std::span(bufs.data(), n))) {
    co_return base::Error("write: broken pipe");
  }
  co_return base::Error();
}

std::optional<base::Error> Writer::admit(int64_t count) {
  if (!wroteHeader_) WriteHeader(200);
  if (c_.broken_) return base::Error("write: broken pipe");
  if (!bodyAllowed_) {
    return base::Error(
        "http: request method or response status code does not allow body");
  }
  if (count <= 0) return base::Error();
  if (declared_ >= 0 && written_ + count > declared_) {
    return base::Error("http: wrote more than the declared Content-Length");
  }
  if (isHead_) {
    written_ += count;
    return base::Error();
  }
  return std::nullopt;
}

Awaitable<base::Error> Writer::SendFile(int fd, int64_t offset, int64_t count) {
  if (std::optional<base::Error> done = admit(count)) co_return *done;
  if (!headSent_ && declared_ < 0 &&
      body_.size() + static_cast<size_t>(count) <= kBufferedBody) {
    // Small enough to be measured: read it like a Write.
    if (body_.empty() && body_.capacity() < 512) body_ = TakeString();
    size_t at = body_.size();
    body_.resize(at + static_cast<size_t>(count));
    size_t got = 0;
    while (got < static_cast<size_t>(count)) {
      ssize_t r =
          ::pread(fd, body_.data() + at + got, static_cast<size_t>(count) - got,
                  static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        int err = r < 0 ? errno : 0;
        body_.resize(at);
        co_return err ? base::Error::FromErrno(err)
                      : base::Error("unexpected EOF");
      }
      got += static_cast<size_t>(r);
    }
    written_ += count;
    co_return base::Error();
  }
  written_ += count;
  co_return co_await sendFileBody(fd, offset, count, nullptr);
}

Awaitable<base::Error> Writer::SendSnapshot(FileSnapshot& snapshot) {
  int64_t count = snapshot.Size();
  if (std::optional<base::Error> done = admit(count)) co_return *done;
  written_ += count;
  co_return co_await sendFileBody(snapshot.Fd(), 0, count, &snapshot);
}

Awaitable<base::Error> Writer::sendFileBody(int fd, int64_t offset,
                                            int64_t count,
                                            FileSnapshot* snapshot) {
  // The head, anything buffered and a small file's bytes go in one write.
  bool first = !headSent_;
  if (first) {
    buildHead(false);
    headSent_ = true;
  }
  bool chunked = framing_ == Framing::kChunked;
  size_t lead = static_cast<size_t>(
      snapshot == nullptr && count <= kWholeFileBytes ? count : 0);
  std::string fileHead = TakeString();
  fileHead.resize(lead);
  size_t got = 0;
  while (got < lead) {
    ssize_t r = ::pread(fd, fileHead.data() + got, lead - got,
                        static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // A file shorter than promised breaks the framing: what there is goes
  // out, then the connection ends.
  bool cut = got < lead;
  int readErr = cut ? errno : 0;
  fileHead.resize(got);
  char chunk[24];
  std::array<asio::const_buffer, 5> bufs;
  size_t n = 0;
  if (first) bufs[n++] = asio::buffer(head_);
  if (chunked) {
    bufs[n++] = asio::buffer(
        chunk, ChunkHeader(chunk, sizeof chunk,
                           body_.size() + static_cast<uint64_t>(count)));
  }
  if (!body_.empty()) bufs[n++] = asio::buffer(body_);
  bufs[n++] = asio::buffer(fileHead);
  if (chunked && !cut && static_cast<int64_t>(lead) == count) {
    bufs[n++] = asio::buffer("\r\n", 2);
  }
  bool ok = asio::buffer_size(std::span(bufs.data(), n)) == 0 ||
            co_await c_.send(std::span(bufs.data(), n),
                             static_cast<int64_t>(lead) < count);
  body_.clear();
  GiveString(fileHead);
  if (!ok) co_return base::Error("write: broken pipe");
  if (cut) {
    c_.broken_ = true;
    c_.closeAfter_ = true;
    co_return got == 0 && readErr ? base::Error::FromErrno(readErr)
                                  : base::Error("unexpected EOF");
  }
  if (static_cast<int64_t>(lead) == count) co_return base::Error();

  off_t off = static_cast<off_t>(offset) + static_cast<off_t>(lead);
  base::Error err = co_await pump(fd, snapshot != nullptr ? nullptr : &off,
                                  count - static_cast<int64_t>(lead), snapshot);
  if (err) co_return err;
  if (chunked) {
    asio::const_buffer crlf("\r\n", 2);
    if (!co_await c_.send(std::span(&crlf, 1)))
      co_return base::Error("write: broken pipe");
  }
  co_return base::Error();
}

Awaitable<base::Error> Writer::pump(int fd, off_t* off, int64_t left,
                                    FileSnapshot* snapshot) {
  // A peer that is gone makes sendfile and splice raise SIGPIPE, which must
  // not reach the process (its disposition is the logger's business): block
  // it in this thread while sending, as long as the socket takes data, and
  // take a signal the calls raised.
  int sock = c_.sock_.native_handle();
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  while (left > 0) {
    sigset_t old, pending;
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    // Blocked already: a SIGPIPE pending now is not ours to take.
    bool wasBlocked = sigismember(&old, SIGPIPE) == 1;
    bool wasPending = false;
    if (wasBlocked) {
      sigpending(&pending);
      wasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    ssize_t r = 0;
    int err = 0;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, 1 << 30));
      r = snapshot != nullptr ? ::splice(fd, nullptr, sock, nullptr, want,
                                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                              : ::sendfile(sock, fd, off, want);
      if (r > 0) {
        left -= r;
        if (snapshot != nullptr) snapshot->Consumed(r);
        continue;
      }
      err = r < 0 ? errno : 0;
      if (err != EINTR) break;
    }
    bool failed = left > 0 && err != EAGAIN && err != EWOULDBLOCK;
    if (failed && !wasPending) {
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&pipe, nullptr, &zero);
      }
    }
    if (!wasBlocked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (left == 0) break;
    if (!failed) {
      // The peer must make room within the write timeout, each time.
      error_code ec;
      c_.setDeadline(Clock::now() + c_.core_.opts.writeTimeout,
                     Conn::Expiry::kCancel);
      co_await c_.sock_.async_wait(tcp::socket::wait_write,
                                   asio::redirect_error(kUse, ec));
      c_.clearDeadline();
      // Only the write timeout cancels this wait.
      if (ec == asio::error::operation_aborted) ec = asio::error::timed_out;
      if (ec) {
        c_.broken_ = true;
        co_return base::Error::FromErrno(ec.value());
      }
      continue;
    }
    c_.broken_ = true;
    c_.closeAfter_ = true;
    if (r == 0) co_return base::Error("unexpected EOF");
    co_return base::Error::FromErrno(err);
  }
  co_return base::Error();
}

Awaitable<base::Error> Writer::Finish() {
  if (!wroteHeader_) WriteHeader(200);
  base::Error err;
  if (c_.broken_) co_return base::Error("write: broken pipe");
  if (!headSent_) {
    err = co_await flush({}, true);
  } else if (framing_ == Framing::kChunked) {
    asio::const_buffer end("0\r\n\r\n", 5);
    if (!co_await c_.send(std::span(&end, 1)))
      err = base::Error("write: broken pipe");
  }
  if (declared_ >= 0 && written_ != declared_ && !isHead_ && bodyAllowed_) {
    // Fewer bytes than announced: the peer can not find the next answer.
    c_.closeAfter_ = true;
  }
  co_return err;
}

// ---- Conn ----

Conn::Conn(tcp::socket socket, Core& core, Worker& worker)
    : sock_(std::move(socket)),
      core_(core),
      worker_(worker),
      acceptedUnix_(static_cast<int64_t>(std::time(nullptr))),
      timer_(sock_.get_executor()) {
  worker_.Add(this);
}

Conn::~Conn() { worker_.Remove(this); }

void Conn::CloseIfIdle(int64_t cutoffUnix) {
  closeRequested.store(false);
  ConnState s = State();
  if (s == ConnState::kIdle ||
      (s == ConnState::kNew && acceptedUnix_ < cutoffUnix)) {
    error_code ec;
    sock_.close(ec);
  }
}

void Conn::setDeadline(Clock::time_point t, Expiry e) {
  deadline_ = t;
  expiry_ = e;
  if (armedAt_ <= t) return;  // the timer fires in time and looks again
  armedAt_ = t;
  timer_.expires_at(t);
  timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onTimer();
  });
}

void Conn::onTimer() {
  armedAt_ = Clock::time_point::max();
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) {
    setDeadline(deadline_, expiry_);
    return;
  }
  deadline_ = Clock::time_point::max();
  timedOut_ = true;
  error_code ec;
  if (expiry_ == Expiry::kClose) {
    sock_.close(ec);
  } else {
    sock_.cancel(ec);
  }
}

Awaitable<size_t> Conn::readSome(error_code& ec) {
  std::span<char> space = in_.Prepare(kMinRead);
  if (space.empty()) {
    ec = asio::error::no_buffer_space;  // the budget refused the room
    co_return 0;
  }
  size_t n = co_await sock_.async_read_some(
      asio::buffer(space.data(), space.size()), asio::redirect_error(kUse, ec));
  in_.Commit(n);
  if (!ec && n == 0) ec = asio::error::eof;
  co_return n;
}

Awaitable<bool> Conn::send(std::span<const asio::const_buffer> bufs,
                           bool more) {
  if (broken_) co_return false;
  // Most answers fit the socket buffer: try once without suspending.
  error_code ec;
  size_t total = asio::buffer_size(bufs);
  size_t sent = sock_.send(bufs, more ? MSG_MORE : 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (!ec && sent < total) {
    std::array<asio::const_buffer, 8> rest;
    size_t n = 0;
    size_t skip = sent;
    for (const asio::const_buffer& b : bufs) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      rest[n++] = b + skip;
      skip = 0;
    }
    // The peer must take some of it within the write timeout, each time.
    size_t first = 0;
    while (first < n) {
      setDeadline(Clock::now() + core_.opts.writeTimeout, Expiry::kCancel);
      size_t k = co_await sock_.async_write_some(
          std::span(rest.data() + first, n - first),
          asio::redirect_error(kUse, ec));
      clearDeadline();
      if (ec) break;
      while (first < n && k >= rest[first].size()) {
        k -= rest[first].size();
        ++first;
      }
      if (first < n) rest[first] += k;
    }
  }
  if (ec) {
    broken_ = true;
    closeAfter_ = true;
    co_return false;
  }
  co_return true;
}

Awaitable<void> Conn::answerError(std::string_view status,
                                  std::string_view body, bool retryAfter) {
  // Built in place: this also answers when memory has run short.
  char head[160];
  int len = std::snprintf(
      head, sizeof head,
      "HTTP/1.1 %.*s\r\nContent-Type: text/plain; charset=utf-8\r\n%s"
      "Connection: close\r\n\r\n",
      static_cast<int>(status.size()), status.data(),
      retryAfter ? "Retry-After: 1\r\n" : "");
  std::array<asio::const_buffer, 2> bufs = {
      asio::buffer(head, static_cast<size_t>(len)),
      asio::buffer(body.data(), body.size())};
  if (co_await send(bufs)) co_await lingeringClose();
}

Awaitable<void> Conn::answerOverBudget() {
  co_await answerError("503 Service Unavailable", "503 Service Unavailable",
                       true);
}

Awaitable<void> Conn::lingeringClose() {
  // Closing with unread input would reset the connection and could destroy
  // the answer before the peer reads it: stop sending, read what is still
  // coming for a moment, then close. When the budget has no room for the
  // input buffer the small idle buffer takes it.
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  in_.Consume(in_.Size());
  std::span<char> space = in_.Prepare(kMinRead);
  if (space.empty()) space = idleBuf_;
  setDeadline(Clock::now() + kLingerTime, Expiry::kClose);
  for (;;) {
    size_t n =
        co_await sock_.async_read_some(asio::buffer(space.data(), space.size()),
                                       asio::redirect_error(kUse, ec));
    if (ec || n == 0) break;
  }
}

Awaitable<void> Conn::settleBody() {
  if (body_.Done()) co_return;
  if (body_.Failed() || broken_ || timedOut_ || body_.ContinuePending()) {
    closeAfter_ = true;
    unreadInput_ = true;
    co_return;
  }
  auto remaining = parser_->content_length_remaining();
  if (remaining && *remaining > kMaxDrain) {
    closeAfter_ = true;
    unreadInput_ = true;
    co_return;
  }
  if (!co_await body_.Discard(kMaxDrain)) {
    closeAfter_ = true;
    unreadInput_ = true;
  }
}

void Conn::Start(std::shared_ptr<Conn> self) {
  error_code ec;
  self->sock_.non_blocking(true, ec);
  self->sock_.set_option(tcp::no_delay(true), ec);
  MemoryBudget* budget = self->core_.Budget();
  // Growth past the head limit doubles no further: a head's buffer then
  // costs what the head weighs, not twice that.
  self->in_.Bound(budget, self->core_.opts.maxHeaderBytes + kMinRead);
  self->reqLease_ = BudgetLease::Take(budget, 0);
  self->req_.budget = budget;
  self->req_.remoteAddr = PeerText(self->sock_);
  self->req_.body = &self->body_;
  self->awaitRequest();
}

// A connection that has sent nothing yet holds no coroutine and no buffers:
// only this wait. Its first bytes start the coroutine that serves it.
void Conn::awaitRequest() {
  in_.Release();
  w_.Release();
  setDeadline(Clock::now() + core_.opts.idleTimeout, Expiry::kClose);
  readIdle();
}

void Conn::readIdle() {
  // A read, not a readiness wait: the reactor then needs no system call to
  // re-arm the socket for each request. Its small buffer is the only one an
  // idle connection holds.
  sock_.async_read_some(
      asio::buffer(idleBuf_),
      [self = shared_from_this()](const error_code& ec, size_t n) {
        self->onReadable(ec, n);
      });
}

void Conn::onReadable(const error_code& ec, size_t n) {
  if (ec || n == 0) return finish();  // closed or reset: nothing to answer
  idleBytes_ = n;
  clearDeadline();
  try {
    asio::co_spawn(sock_.get_executor(), serve(shared_from_this()),
                   asio::detached);
  } catch (const std::bad_alloc&) {
    refuseNow();
  }
}

void Conn::finish() {
  error_code ec;
  sock_.close(ec);
  timer_.cancel();
  clearDeadline();
  in_.Consume(in_.Size());
  in_.Release();
  w_.Release();
  releaseRequest(true);
}

void Conn::refuseNow() {
  static constexpr std::string_view kRefusal =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 1\r\n"
      "Connection: close\r\n\r\n"
      "503 Service Unavailable";
  error_code ec;
  sock_.send(asio::buffer(kRefusal.data(), kRefusal.size()), 0, ec);
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  finish();
}

// The coroutine that served a request stays for the next one while its
// thread holds few connections: a new coroutine per request costs a trip
// through the scheduler each. With many connections the coroutine ends and
// only the small read waits, since its frames (some 1.8 KB) would then add
// up. Either way the buffers are given back while the connection is idle.
Awaitable<void> Conn::serve(std::shared_ptr<Conn> self) {
  bool outOfMemory = false;
  try {
    for (;;) {
      if (!co_await self->handleRequest()) break;
      if (!self->in_.Empty()) continue;
      if (!self->prepareIdle()) break;
      if (self->worker_.count.load(std::memory_order_relaxed) >
          kCoroutineConns) {
        self->releaseRequest(true);
        self->readIdle();
        co_return;
      }
      error_code ec;
      size_t n = co_await self->sock_.async_read_some(
          asio::buffer(self->idleBuf_), asio::redirect_error(kUse, ec));
      if (ec || n == 0) break;  // closed or reset: nothing to answer
      self->idleBytes_ = n;
      self->clearDeadline();
    }
  } catch (const std::bad_alloc&) {
    // The engine's own storage could not be had: the request ends, and the
    // server goes on.
    outOfMemory = true;
  } catch (const std::exception& e) {
    self->logFailure(e.what());
  } catch (...) {
    self->logFailure("unknown failure");
  }
  if (outOfMemory && !self->w_.HeadSent() && !self->broken_) {
    self->refuseNow();
  } else {
    self->finish();
  }
}

// Out of the coroutine, so that its frame holds no room for the message.
void Conn::logFailure(const char* what) {
  LogError({"http: connection ", req_.remoteAddr, ": ", what});
}

bool Conn::prepareIdle() {
  if (core_.shuttingDown.load()) return false;
  setState(ConnState::kIdle);
  if (core_.shuttingDown.load()) return false;
  in_.Release();
  w_.Release();
  releaseRequest(false);
  setDeadline(Clock::now() + core_.opts.idleTimeout, Expiry::kClose);
  return true;
}

bool Conn::takeIdleBytes() {
  size_t n = std::exchange(idleBytes_, 0);
  if (n == 0) return true;
  std::span<char> space = in_.Prepare(kMinRead);
  if (space.empty()) return false;
  std::memcpy(space.data(), idleBuf_.data(), n);
  in_.Commit(n);
  return true;
}

size_t Conn::requestBytes() const {
  const Request& r = req_;
  return r.headers.StorageBytes() + HeapBytes(r.method) + HeapBytes(r.target) +
         HeapBytes(r.path) + HeapBytes(r.rawPath) + HeapBytes(r.rawQuery) +
         HeapBytes(r.scheme) + HeapBytes(r.host);
}

bool Conn::chargeRequest() { return reqLease_.Resize(requestBytes()); }

void Conn::releaseRequest(bool keepNothing) {
  // Small storage stays for the next request, which then allocates nothing;
  // a large head's goes back at once.
  size_t keep = keepNothing ? 0 : kKeptRequestBytes;
  Request& r = req_;
  if (r.headers.StorageBytes() > keep) r.headers.Release();
  for (std::string* s : {&r.method, &r.target, &r.path, &r.rawPath, &r.rawQuery,
                         &r.scheme, &r.host}) {
    if (s->capacity() > keep) std::string().swap(*s);
  }
  if (keepNothing) Vars().swap(r.vars);
  (void)reqLease_.Resize(requestBytes());  // smaller: always granted
}

Awaitable<bool> Conn::handleRequest() {
  const Options& opts = core_.opts;
  error_code ec;
  setState(ConnState::kActive);
  w_.Reset(false, true);  // no answer of this request has gone yet
  if (!takeIdleBytes()) {
    co_await answerOverBudget();
    co_return false;
  }
  // The head: request line and fields, at most maxHeaderBytes of them.
  req_.headers.Clear();
  req_.vars.clear();
  parser_.emplace(req_);
  headBytes_ = 0;
  bool headTimed = false;
  Clock::time_point started = Clock::now();
  for (;;) {
    if (headBytes_ == 0) {
      // Blank lines before a request line are ignored.
      std::string_view d = in_.Data();
      size_t skip = 0;
      while (skip < d.size() && (d[skip] == '\r' || d[skip] == '\n')) ++skip;
      in_.Consume(skip);
    }
    std::string_view data =
        in_.Data().substr(0, opts.maxHeaderBytes - headBytes_);
    size_t n = 0;
    ec = beasthttp::error::need_more;
    if (!data.empty())
      n = parser_->put(asio::buffer(data.data(), data.size()), ec);
    in_.Consume(n);
    headBytes_ += n;
    if (!ec) break;
    if (ec != beasthttp::error::need_more) {
      std::string body = "400 Bad Request: " + parser_->Reason(ec);
      clearDeadline();
      co_await answerError("400 Bad Request", body);
      co_return false;
    }
    if (headBytes_ + data.size() - n >= opts.maxHeaderBytes) {
      clearDeadline();
      co_await answerError("431 Request Header Fields Too Large",
                           "431 Request Header Fields Too Large");
      co_return false;
    }
    if (!headTimed) {
      headTimed = true;
      setDeadline(started + opts.headerTimeout, Expiry::kClose);
    }
    co_await readSome(ec);
    if (ec == asio::error::no_buffer_space) {
      clearDeadline();
      co_await answerOverBudget();
      co_return false;
    }
    if (ec) co_return false;
  }
  clearDeadline();
  // The head is parsed into the request: its bytes need not stay, and the
  // request's storage is charged for as long as it is held.
  in_.Shrink();
  if (!chargeRequest()) {
    co_await answerOverBudget();
    co_return false;
  }

  bool http11 = req_.versionMinor >= 1;
  bool done = parser_->is_done();
  int64_t length = 0;
  if (parser_->chunked()) {
    length = -1;
  } else if (auto cl = parser_->content_length()) {
    length = static_cast<int64_t>(*cl);
  }
  body_.Reset(length, done, http11 && parser_->expectContinue() && !done);
  w_.Reset(req_.method == "HEAD", http11);
  // "Connection: close", or HTTP/1.0 without "Connection: keep-alive".
  closeAfter_ = !parser_->keep_alive();
  // HTTP/1.0 knows no Transfer-Encoding: its framing is not to be trusted.
  if (!http11 && parser_->sawTransferEncoding()) closeAfter_ = true;
  broken_ = false;
  unreadInput_ = false;

  if (http11 && parser_->badExpect()) {
    w_.Header().Set("Connection", "close");
    w_.WriteHeader(417);
    closeAfter_ = true;
  } else if (req_.method == "OPTIONS" && req_.target == "*") {
    w_.Header().Set("Content-Length", "0");
    if (!done && !co_await body_.Discard(kOptionsDrain)) closeAfter_ = true;
    w_.WriteHeader(200);
  } else {
    std::exception_ptr failure;
    try {
      co_await core_.handler.ServeHTTP(w_, req_);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      bool outOfMemory = false;
      try {
        std::rethrow_exception(failure);
      } catch (const std::bad_alloc& e) {
        outOfMemory = true;
        LogPanic(req_.remoteAddr, e.what());
      } catch (const std::exception& e) {
        LogPanic(req_.remoteAddr, e.what());
      } catch (...) {
        LogPanic(req_.remoteAddr, "unknown exception");
      }
      failure = nullptr;
      // Memory ran out for this request alone: it is refused as the budget
      // would have refused it, if nothing of an answer has gone yet.
      if (outOfMemory && !w_.HeadSent() && !broken_) {
        co_await answerOverBudget();
      }
      co_return false;
    }
  }

  if (!w_.HeadSent()) co_await settleBody();
  co_await w_.Finish();
  if (!broken_ && w_.HeadSent() && !closeAfter_) co_await settleBody();
  if (broken_) co_return false;
  if (closeAfter_) {
    // Input still coming would make the close a reset, which can destroy the
    // answer before the peer has read it.
    if (!body_.Done() || !in_.Empty() || sock_.available(ec) > 0) {
      co_await lingeringClose();
    }
    co_return false;
  }
  co_return !core_.shuttingDown.load();
}

}  // namespace scribbet::http::internal
