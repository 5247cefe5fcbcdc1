#include "backend/platform/http/conn.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "backend/platform/http/error_log.h"

namespace scribbet::http::internal {

namespace {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto kUse = asio::use_awaitable;

constexpr size_t kMinRead = 4096;  // least free space for a read
// Connections per thread up to which an idle one keeps its coroutine.
constexpr size_t kCoroutineConns = 128;
// Unread body drained to keep a connection.
constexpr size_t kMaxDrain = 256 * 1024;
constexpr size_t kOptionsDrain = 4096;  // body bytes read for "OPTIONS *"
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Storage of a request's head kept between requests, per string.
constexpr size_t kKeptRequestBytes = 1024;

std::string PeerText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string text = a.to_string();
  if (a.is_v6()) text = "[" + text + "]";
  return text + ":" + std::to_string(ep.port());
}

bool WouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

Conn::Conn(tcp::socket socket, Core& core, Worker& worker,
           const tcp::endpoint& peer)
    : sock_(std::move(socket)),
      peer_(peer),
      core_(core),
      worker_(worker),
      acceptedUnix_(static_cast<int64_t>(std::time(nullptr))),
      timer_(sock_.get_executor()),
      in_(worker.Pool()),
      body_(*this, in_),
      w_(*this, worker.Pool(), worker.Date()) {}

Conn::~Conn() {
  worker_.Remove(this);
  if (busy_) worker_.Leave();
}

void Conn::setState(ConnState s) {
  bool busy = s != ConnState::kIdle;
  if (busy != busy_) {
    busy_ = busy;
    if (busy) {
      worker_.Enter();
    } else {
      worker_.Leave();
    }
  }
  state_.store(s, std::memory_order_release);
}

void Conn::CloseIfIdle(int64_t cutoffUnix) {
  closeRequested.store(false);
  ConnState s = State();
  if (s == ConnState::kIdle ||
      (s == ConnState::kNew && acceptedUnix_ < cutoffUnix)) {
    error_code ec;
    sock_.close(ec);
  }
}

// ---- Deadlines ----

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

// ---- The socket, as the body reader and the writer use it ----

Awaitable<base::Error> Conn::Send(std::span<const asio::const_buffer> bufs,
                                  bool more) {
  if (broken_) co_return broken_;
  // Most answers fit the socket buffer: try once without suspending.
  error_code ec;
  size_t total = asio::buffer_size(bufs);
  size_t sent = sock_.send(bufs, more ? MSG_MORE : 0, ec);
  if (WouldBlock(ec)) {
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
    if (ec == asio::error::operation_aborted) {  // by the write timeout
      Break(SendTimeout());
    } else if (ec.category() == asio::error::get_system_category()) {
      Break(SendError(ec.value()));
    } else {
      Break(base::Error("write: " + ec.message()));
    }
  }
  co_return broken_;
}

Awaitable<base::Error> Conn::AwaitWritable() {
  if (broken_) co_return broken_;
  error_code ec;
  setDeadline(Clock::now() + core_.opts.writeTimeout, Expiry::kCancel);
  co_await sock_.async_wait(tcp::socket::wait_write,
                            asio::redirect_error(kUse, ec));
  clearDeadline();
  // Only the write timeout cancels this wait.
  if (ec == asio::error::operation_aborted) {
    Break(SendTimeout());
  } else if (ec) {
    Break(SendError(ec.value()));
  }
  co_return broken_;
}

int Conn::Socket() { return sock_.native_handle(); }

void Conn::Break(base::Error why) {
  if (!broken_) broken_ = std::move(why);
  closeAfter_ = true;
}

bool Conn::ShuttingDown() const {
  return core_.shuttingDown.load(std::memory_order_relaxed);
}

base::Error Conn::readFailure(const error_code& ec) const {
  if (timedOut_) return base::Error(base::ErrorKind::kTimeout, "i/o timeout");
  if (ec == asio::error::eof) {
    return base::Error(base::ErrorKind::kEof, "unexpected EOF");
  }
  if (ec == asio::error::no_buffer_space) {
    // The budget refused the room.
    return base::Error(base::ErrorKind::kBusy, base::ErrnoDescription(ENOBUFS));
  }
  if (ec.category() == asio::error::get_system_category()) {
    return base::Error::FromErrno(ec.value());
  }
  return base::Error(ec.message());
}

Awaitable<base::Result<size_t>> Conn::Receive(std::span<char> out, bool wait) {
  error_code ec;
  size_t n = sock_.read_some(asio::buffer(out.data(), out.size()), ec);
  if (WouldBlock(ec)) {
    if (!wait) co_return size_t{0};
    ec = {};
    setDeadline(Clock::now() + core_.opts.bodyTimeout, Expiry::kCancel);
    n = co_await sock_.async_read_some(asio::buffer(out.data(), out.size()),
                                       asio::redirect_error(kUse, ec));
    clearDeadline();
  }
  if (!ec && n == 0) ec = asio::error::eof;
  if (ec) co_return readFailure(ec);
  co_return n;
}

Awaitable<base::Error> Conn::Fill() {
  error_code ec;
  setDeadline(Clock::now() + core_.opts.bodyTimeout, Expiry::kCancel);
  co_await readSome(ec);
  clearDeadline();
  if (ec) co_return readFailure(ec);
  co_return base::Error();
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

// ---- The engine's own answers ----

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
  if (!co_await Send(bufs, false)) co_await lingeringClose();
}

Awaitable<void> Conn::answerOverBudget() {
  co_await answerError("503 Service Unavailable", "503 Service Unavailable",
                       true);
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

// ---- Life ----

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
  self->req_.pipes = &self->worker_.Pool();
  self->req_.remoteAddr = PeerText(self->peer_);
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
      if (self->worker_.Count() > kCoroutineConns) {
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

// ---- One request ----

Awaitable<void> Conn::settleBody() {
  if (body_.Done()) co_return;
  if (body_.Failed() || broken_ || timedOut_ || body_.ContinuePending()) {
    closeAfter_ = true;
    co_return;
  }
  auto remaining = parser_->content_length_remaining();
  if (remaining && *remaining > kMaxDrain) {
    closeAfter_ = true;
    co_return;
  }
  if (!co_await body_.Discard(kMaxDrain)) closeAfter_ = true;
}

Awaitable<bool> Conn::runHandler() {
  std::exception_ptr failure;
  try {
    co_await core_.handler.ServeHTTP(w_, req_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return true;
  bool outOfMemory = false;
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc& e) {
    outOfMemory = true;
    LogPanic(req_.remoteAddr, e.what(), dynamic_cast<const void*>(&e));
  } catch (const std::exception& e) {
    LogPanic(req_.remoteAddr, e.what(), dynamic_cast<const void*>(&e));
  } catch (...) {
    LogPanic(req_.remoteAddr, "unknown exception", nullptr);
  }
  failure = nullptr;
  // Memory ran out for this request alone: it is refused as the budget
  // would have refused it, if nothing of an answer has gone yet.
  if (outOfMemory && !w_.HeadSent() && !broken_) co_await answerOverBudget();
  co_return false;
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
    if (!data.empty()) {
      n = parser_->put(asio::buffer(data.data(), data.size()), ec);
    }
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
  body_.Reset(*parser_, length, done,
              http11 && parser_->expectContinue() && !done,
              opts.maxHeaderBytes - headBytes_);
  w_.Reset(req_.method == "HEAD", http11);
  // "Connection: close", or HTTP/1.0 without "Connection: keep-alive".
  closeAfter_ = !parser_->keep_alive();
  // HTTP/1.0 knows no Transfer-Encoding: its framing is not to be trusted.
  if (!http11 && parser_->sawTransferEncoding()) closeAfter_ = true;
  broken_ = {};

  if (http11 && parser_->badExpect()) {
    w_.Header().Set("Connection", "close");
    w_.WriteHeader(417);
    closeAfter_ = true;
  } else if (req_.method == "OPTIONS" && req_.target == "*") {
    w_.Header().Set("Content-Length", "0");
    if (!done && !co_await body_.Discard(kOptionsDrain)) closeAfter_ = true;
    w_.WriteHeader(200);
  } else if (!co_await runHandler()) {
    co_return false;
  }

  if (!w_.HeadSent()) co_await settleBody();
  (void)(co_await w_.Finish());  // a failure breaks the connection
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
