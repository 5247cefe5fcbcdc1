#include "backend/platform/http/conn.h"

#include <sys/socket.h>

#include <algorithm>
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
#include "backend/platform/http/tls.h"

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
// Bytes of next requests a watch for the client's end reads ahead at most.
constexpr size_t kWatchedBytes = 64 * 1024;

std::string PeerText(const tcp::endpoint& ep) {
  if (ep == tcp::endpoint()) return "unknown";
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

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// A body read that fell behind the least pace.
base::Error TooSlowBody(const Options& o) {
  return base::Error(base::ErrorKind::kTimeout,
                     "http: request body slower than " +
                         std::to_string(o.minRateBytes) + " bytes in " +
                         DurationText(o.minRateWindow));
}

constexpr std::string_view kRequestTimeout = "408 Request Timeout";

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Conn::Conn(tcp::socket socket, tcp::endpoint peer,
           std::shared_ptr<Client> client, Core& core, Worker& worker)
    : sock_(std::move(socket)),
      client_(std::move(client)),
      core_(core),
      worker_(worker),
      waitingSince_(SteadyNanos()),
      acceptedUnix_(static_cast<int64_t>(std::time(nullptr))),
      timer_(sock_.get_executor()),
      in_(worker.Pool()),
      body_(*this, in_),
      w_(*this, worker.Pool(), worker.Date()) {
  inRate_.Set(core.opts.minRateBytes, core.opts.minRateWindow);
  outRate_.Set(core.opts.minRateBytes, core.opts.minRateWindow);
  req_.remoteAddr = PeerText(peer);
}

Conn::~Conn() {
  worker_.Remove(this);
  if (busy_) worker_.Leave();
  if (client_) core_.clients.Leave(*client_);
}

std::optional<int64_t> Conn::WaitingSince() const {
  ConnState s = State();
  // A new one may have its first bytes on the way, until it has stayed
  // silent past the grace a shutdown gives it too.
  if (s == ConnState::kNew &&
      SteadyNanos() - waitingSince_.load(std::memory_order_relaxed) <=
          std::chrono::nanoseconds(core_.opts.silentGrace).count()) {
    return std::nullopt;
  }
  if (s != ConnState::kIdle && s != ConnState::kNew) return std::nullopt;
  return waitingSince_.load(std::memory_order_relaxed);
}

void Conn::CloseIfWaiting() {
  if (WaitingSince()) {
    error_code ec;
    sock_.close(ec);
  }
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

void Conn::setDeadline(Clock::time_point t, Expiry e, bool byRate) {
  deadline_ = t;
  expiry_ = e;
  deadlineByRate_ = byRate;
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
  tooSlow_ = deadlineByRate_;
  error_code ec;
  if (expiry_ == Expiry::kClose) {
    sock_.close(ec);
  } else {
    sock_.cancel(ec);
  }
}

void Conn::awaitDeadline(MinRate& rate, bool& started,
                         std::chrono::milliseconds timeout) {
  Clock::time_point now = Clock::now();
  if (!started) {
    started = true;
    rate.Start(now);
  }
  Clock::time_point byTime = now + timeout;
  Clock::time_point byRate = rate.Deadline(now);
  setDeadline(std::min(byTime, byRate), Expiry::kCancel, byRate < byTime);
}

// ---- The socket, as the body reader and the writer use it ----

Awaitable<base::Error> Conn::Send(std::span<const asio::const_buffer> bufs,
                                  bool more) {
  if (broken_) co_return broken_;
  if (tls_) co_return co_await sendTls(bufs);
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
    // The peer must take some of it within the write timeout, each time,
    // and keep the least pace.
    size_t first = 0;
    while (first < n) {
      awaitDeadline(outRate_, outRateStarted_, core_.opts.writeTimeout);
      size_t k = co_await sock_.async_write_some(
          std::span(rest.data() + first, n - first),
          asio::redirect_error(kUse, ec));
      clearDeadline();
      if (ec) break;
      outRate_.Add(k, Clock::now());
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
  awaitDeadline(outRate_, outRateStarted_, core_.opts.writeTimeout);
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

// ---- The transport ----

size_t Conn::readNow(std::span<char> out, error_code& ec) {
  if (!tls_) return sock_.read_some(asio::buffer(out.data(), out.size()), ec);
  TlsSession::Step st = tls_->Read(out);
  tlsWait_ = st.wait;
  if (st.n > 0) {
    ec = {};
  } else if (st.end) {
    ec = asio::error::eof;
  } else if (st.err != 0) {
    ec = error_code(st.err, asio::error::get_system_category());
  } else {
    ec = asio::error::would_block;
  }
  return st.n;
}

Awaitable<size_t> Conn::readWait(std::span<char> out, error_code& ec) {
  if (!tls_) {
    co_return co_await sock_.async_read_some(
        asio::buffer(out.data(), out.size()), asio::redirect_error(kUse, ec));
  }
  for (;;) {
    size_t n = readNow(out, ec);
    if (!WouldBlock(ec)) co_return n;
    co_await sock_.async_wait(tlsWait_ == TlsSession::Wait::kWrite
                                  ? tcp::socket::wait_write
                                  : tcp::socket::wait_read,
                              asio::redirect_error(kUse, ec));
    if (ec) co_return 0;
  }
}

Awaitable<base::Error> Conn::sendTls(std::span<const asio::const_buffer> bufs) {
  std::array<asio::const_buffer, 8> rest;
  size_t n = std::min(bufs.size(), rest.size());
  std::copy_n(bufs.begin(), n, rest.begin());
  size_t first = 0;
  for (;;) {
    TlsSession::Step st = tls_->Write(std::span(rest.data() + first, n - first));
    outRate_.Add(st.n, Clock::now());
    size_t k = st.n;
    while (first < n && k >= rest[first].size()) {
      k -= rest[first].size();
      ++first;
    }
    if (first < n) rest[first] += k;
    if (st.err != 0 || st.end) {
      Break(SendError(st.err != 0 ? st.err : EPIPE));
      break;
    }
    if (st.wait == TlsSession::Wait::kNothing) break;
    // The peer must take some of it within the write timeout, each time,
    // and keep the least pace.
    awaitDeadline(outRate_, outRateStarted_, core_.opts.writeTimeout);
    error_code ec;
    co_await sock_.async_wait(st.wait == TlsSession::Wait::kRead
                                  ? tcp::socket::wait_read
                                  : tcp::socket::wait_write,
                              asio::redirect_error(kUse, ec));
    clearDeadline();
    if (ec == asio::error::operation_aborted) {
      Break(SendTimeout());
      break;
    }
    if (ec) {
      Break(SendError(ec.value()));
      break;
    }
  }
  co_return broken_;
}

void Conn::Break(base::Error why) {
  if (!broken_) broken_ = std::move(why);
  closeAfter_ = true;
}

bool Conn::ShuttingDown() const {
  return core_.shuttingDown.load(std::memory_order_relaxed);
}

base::Error Conn::readFailure(const error_code& ec) const {
  if (tooSlow_) return TooSlowBody(core_.opts);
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
  size_t n = readNow(out, ec);
  if (WouldBlock(ec)) {
    if (!wait) co_return size_t{0};
    ec = {};
    awaitDeadline(inRate_, inRateStarted_, core_.opts.bodyTimeout);
    n = co_await readWait(out, ec);
    clearDeadline();
  }
  if (!ec && n == 0) ec = asio::error::eof;
  if (ec) {
    base::Error why = readFailure(ec);
    if (tooSlow_) co_await refuseSlowBody(why);
    co_return why;
  }
  inRate_.Add(n, Clock::now());
  co_return n;
}

Awaitable<base::Error> Conn::Fill() {
  error_code ec;
  awaitDeadline(inRate_, inRateStarted_, core_.opts.bodyTimeout);
  size_t n = co_await readSome(ec);
  clearDeadline();
  if (ec) {
    base::Error why = readFailure(ec);
    if (tooSlow_) co_await refuseSlowBody(why);
    co_return why;
  }
  inRate_.Add(n, Clock::now());
  co_return base::Error();
}

Awaitable<base::Error> Conn::AwaitReadable() {
  if (tls_ && tls_->HasPending()) co_return base::Error();
  error_code ec;
  awaitDeadline(inRate_, inRateStarted_, core_.opts.bodyTimeout);
  co_await sock_.async_wait(tcp::socket::wait_read,
                            asio::redirect_error(kUse, ec));
  clearDeadline();
  if (ec) {
    base::Error why = readFailure(ec);
    if (tooSlow_) co_await refuseSlowBody(why);
    co_return why;
  }
  co_return base::Error();
}

// ---- Whether the client is still there, while a handler runs ----

std::stop_token Conn::Gone() {
  if (!gone_) gone_.emplace();
  watchIfAsked();
  return gone_->get_token();
}

void Conn::watchIfAsked() {
  if (gone_ && !watching_ && inHandler_ && body_.Done() &&
      !gone_->stop_requested()) {
    watch();
  }
}

void Conn::watch() {
  watching_ = true;
  if (tls_ && tls_->HasPending()) {
    // Bytes TLS read already: no wait on the socket would see them.
    asio::post(sock_.get_executor(),
               [weak = weak_from_this(), round = watchRound_] {
                 if (auto self = weak.lock()) self->onWatch({}, round);
               });
    return;
  }
  sock_.async_wait(tcp::socket::wait_read,
                   [weak = weak_from_this(), round = watchRound_](
                       const error_code& ec) {
                     if (auto self = weak.lock()) self->onWatch(ec, round);
                   });
}

void Conn::onWatch(const error_code& ec, uint64_t round) {
  if (round != watchRound_ || !watching_) return;  // the handler returned
  watching_ = false;
  if (ec) {
    if (ec != asio::error::operation_aborted) gone_->request_stop();
    return;
  }
  // Readable: the peer's end, a reset, or the next request's bytes, which
  // are kept for it; past a few of those the watch ends (the client is
  // there, and its bytes are not to pile up).
  std::span<char> space;
  try {
    space = in_.Prepare(kMinRead);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (space.empty()) return;  // the budget refused the room
  error_code rec;
  size_t n = readNow(space, rec);
  if (WouldBlock(rec)) return watch();
  if (rec || n == 0) {
    gone_->request_stop();
    return;
  }
  in_.Commit(n);
  if (in_.Size() < kWatchedBytes) watch();
}

void Conn::stopWatch() {
  ++watchRound_;
  if (watching_) {
    watching_ = false;
    error_code ec;
    sock_.cancel(ec);  // the handler is done: nothing else waits on it
  }
  gone_.reset();
}

Awaitable<size_t> Conn::readSome(error_code& ec) {
  std::span<char> space = in_.Prepare(kMinRead);
  if (space.empty()) {
    ec = asio::error::no_buffer_space;  // the budget refused the room
    co_return 0;
  }
  size_t n = co_await readWait(space, ec);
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

Awaitable<void> Conn::refuseSlowBody(const base::Error& why) {
  // Once the handler is done with the body, or has begun its answer, the
  // answer is its own; the connection just ends after it.
  if (inHandler_ && !w_.HeadSent() && !broken_) {
    static constexpr std::string_view kHead =
        "HTTP/1.1 408 Request Timeout\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n";
    std::array<asio::const_buffer, 2> bufs = {
        asio::buffer(kHead.data(), kHead.size()),
        asio::buffer(kRequestTimeout.data(), kRequestTimeout.size())};
    if (!co_await Send(bufs, false)) answeredSlow_ = true;
  }
  Break(why);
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
  if (tls_) {
    // As much as TLS takes at once.
    asio::const_buffer b(kRefusal.data(), kRefusal.size());
    (void)tls_->Write(std::span(&b, 1));
    tls_->Shutdown();
  } else {
    sock_.send(asio::buffer(kRefusal.data(), kRefusal.size()), 0, ec);
  }
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  finish();
}

Awaitable<void> Conn::lingeringClose() {
  // Closing with unread input would reset the connection and could destroy
  // the answer before the peer reads it: stop sending, read what is still
  // coming for a moment, then close. When the budget has no room for the
  // input buffer the small idle buffer takes it.
  error_code ec;
  if (tls_) tls_->Shutdown();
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
  if (!self->client_) {
    // Its client holds its share of the connections already.
    asio::co_spawn(
        self->sock_.get_executor(),
        [self]() -> Awaitable<void> {
          co_await self->answerOverBudget();
          self->finish();
        },
        asio::detached);
    return;
  }
  // Everything the connection holds is charged to its client's share.
  MemoryBudget* budget =
      self->core_.Budget() != nullptr ? self->client_.get() : nullptr;
  // Growth past the head limit doubles no further: a head's buffer then
  // costs what the head weighs, not twice that.
  self->in_.Bound(budget, self->core_.opts.maxHeaderBytes + kMinRead);
  self->reqLease_ = BudgetLease::Take(budget, 0);
  self->req_.budget = budget;
  self->req_.pipes = &self->worker_.Pool();
  self->req_.body = &self->body_;
  self->req_.watch = self.get();
  if (self->core_.opts.tls) return self->sniff();
  self->awaitRequest();
}

void Conn::sniff() {
  setDeadline(Clock::now() + core_.opts.idleTimeout, Expiry::kClose);
  sock_.async_wait(
      tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
        if (ec) return self->finish();
        unsigned char first = 0;
        ssize_t n = ::recv(self->Socket(), &first, 1, MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return self->sniff();
        if (n <= 0) return self->finish();
        // A TLS connection begins with a handshake record.
        if (first != 0x16) {
          self->plainOnTls_ = true;
          return self->awaitRequest();
        }
        try {
          asio::co_spawn(self->sock_.get_executor(), handshake(self),
                         asio::detached);
        } catch (const std::bad_alloc&) {
          self->finish();
        }
      });
}

Awaitable<void> Conn::handshake(std::shared_ptr<Conn> self) {
  ssl_st* ssl = self->core_.opts.tls->NewSession(self->Socket());
  if (ssl == nullptr) {
    self->finish();
    co_return;
  }
  self->tls_ = std::make_unique<TlsSession>(ssl);
  self->req_.tls = true;
  // A handshake is a few small messages: it has one window of the least
  // pace, and the header timeout at most.
  const Options& o = self->core_.opts;
  auto within = o.minRateBytes > 0 && o.minRateWindow.count() > 0
                    ? std::min(o.minRateWindow, o.headerTimeout)
                    : o.headerTimeout;
  self->setDeadline(Clock::now() + within, Expiry::kCancel);
  for (;;) {
    TlsSession::Step st = self->tls_->Handshake();
    if (st.err != 0 || st.end) {
      self->finish();
      co_return;
    }
    if (st.wait == TlsSession::Wait::kNothing) break;
    error_code ec;
    co_await self->sock_.async_wait(st.wait == TlsSession::Wait::kRead
                                        ? tcp::socket::wait_read
                                        : tcp::socket::wait_write,
                                    asio::redirect_error(kUse, ec));
    if (ec) {
      self->finish();
      co_return;
    }
  }
  self->clearDeadline();
  self->awaitRequest();
}

Awaitable<void> Conn::answerToHttps() {
  std::string host = req_.host;
  if (host.empty()) host = std::string(req_.headers.Get("Host").value_or(""));
  if (host.empty()) {
    error_code ec;
    tcp::endpoint local = sock_.local_endpoint(ec);
    host = ec ? "localhost" : PeerText(local);
  }
  std::string target = req_.target;
  if (!req_.scheme.empty()) {
    target = req_.rawPath;
    if (req_.hasQuery) target += "?" + req_.rawQuery;
  }
  if (target.empty() || target.front() != '/') target = "/";
  // A method other than GET and HEAD keeps its method and body with 308.
  bool plain = req_.method == "GET" || req_.method == "HEAD";
  std::string head = plain ? "HTTP/1.1 301 Moved Permanently\r\n"
                           : "HTTP/1.1 308 Permanent Redirect\r\n";
  head += "Location: https://" + host + target +
          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  asio::const_buffer b(head.data(), head.size());
  if (!co_await Send(std::span(&b, 1), false)) co_await lingeringClose();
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
  if (tls_) {
    if (tls_->HasPending()) {
      asio::post(sock_.get_executor(),
                 [self = shared_from_this()] { self->readIdleTls(); });
    } else {
      sock_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const error_code& ec) {
                         if (ec) return self->onReadable(ec, 0);
                         self->readIdleTls();
                       });
    }
    return;
  }
  // A read, not a readiness wait: the reactor then needs no system call to
  // re-arm the socket for each request. Its small buffer is the only one an
  // idle connection holds.
  sock_.async_read_some(
      asio::buffer(idleBuf_),
      [self = shared_from_this()](const error_code& ec, size_t n) {
        self->onReadable(ec, n);
      });
}

void Conn::readIdleTls() {
  error_code ec;
  size_t n = readNow(idleBuf_, ec);
  if (WouldBlock(ec)) return readIdle();
  onReadable(ec, n);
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
      size_t n = co_await self->readWait(self->idleBuf_, ec);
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
  waitingSince_.store(SteadyNanos(), std::memory_order_relaxed);
  setState(ConnState::kIdle);
  if (core_.shuttingDown.load()) return false;
  in_.Release();
  w_.Release();
  if (tls_) tls_->Release();
  releaseRequest(false);
  setDeadline(Clock::now() + core_.opts.idleTimeout, Expiry::kClose);
  return true;
}

bool Conn::keepIdleBytes(std::string_view& rest) {
  if (rest.empty()) return true;
  std::span<char> space = in_.Prepare(std::max(rest.size(), kMinRead));
  if (space.empty()) return false;
  std::memcpy(space.data(), rest.data(), rest.size());
  in_.Commit(rest.size());
  rest = {};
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
  inHandler_ = true;
  try {
    co_await core_.handler.ServeHTTP(w_, req_);
  } catch (...) {
    failure = std::current_exception();
  }
  inHandler_ = false;
  stopWatch();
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
  // The first bytes came in the small idle read: a head that is whole
  // there is parsed where it lies, and takes no input buffer (nor its
  // charge) at all.
  std::string_view idle(idleBuf_.data(), std::exchange(idleBytes_, 0));
  // The head: request line and fields, at most maxHeaderBytes of them.
  req_.headers.Clear();
  req_.vars.clear();
  parser_.emplace(req_);
  headBytes_ = 0;
  // The head keeps the least pace from its first byte, which is here.
  Clock::time_point started = Clock::now();
  inRate_.Start(started);
  inRate_.Add(in_.Size() + idle.size(), started);
  inRateStarted_ = true;
  outRateStarted_ = false;
  for (;;) {
    const bool fromIdle = !idle.empty();
    if (headBytes_ == 0) {
      // Blank lines before a request line are ignored.
      std::string_view d = fromIdle ? idle : in_.Data();
      size_t skip = 0;
      while (skip < d.size() && (d[skip] == '\r' || d[skip] == '\n')) ++skip;
      if (fromIdle) {
        idle.remove_prefix(skip);
      } else {
        in_.Consume(skip);
      }
    }
    std::string_view data = (fromIdle ? idle : in_.Data())
                                .substr(0, opts.maxHeaderBytes - headBytes_);
    size_t n = 0;
    ec = beasthttp::error::need_more;
    if (!data.empty()) {
      n = parser_->put(asio::buffer(data.data(), data.size()), ec);
    }
    if (fromIdle) {
      idle.remove_prefix(n);
    } else {
      in_.Consume(n);
    }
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
    // Whole within the header timeout of its first byte, at the least pace.
    Clock::time_point byTime = started + opts.headerTimeout;
    Clock::time_point byRate = inRate_.Deadline(Clock::now());
    setDeadline(std::min(byTime, byRate), Expiry::kCancel, byRate < byTime);
    size_t got = 0;
    if (fromIdle && idle.size() < idleBuf_.size()) {
      // A head still small comes on in the same small read: one that
      // trickles holds no input buffer.
      std::memmove(idleBuf_.data(), idle.data(), idle.size());
      const size_t have = idle.size();
      got = co_await readWait(
          std::span(idleBuf_.data() + have, idleBuf_.size() - have), ec);
      if (!ec && got == 0) ec = asio::error::eof;
      idle = std::string_view(idleBuf_.data(), have + got);
    } else {
      // The rest of the head is to come: what came so far waits for it in
      // the input buffer.
      if (!keepIdleBytes(idle)) {
        clearDeadline();
        co_await answerOverBudget();
        co_return false;
      }
      got = co_await readSome(ec);
    }
    inRate_.Add(got, Clock::now());
    if (ec == asio::error::no_buffer_space) {
      clearDeadline();
      co_await answerOverBudget();
      co_return false;
    }
    if (timedOut_) {
      co_await answerError("408 Request Timeout", kRequestTimeout);
      co_return false;
    }
    if (ec) co_return false;
  }
  clearDeadline();
  // What followed the head in the idle read (a body, the next request)
  // waits in the input buffer.
  if (!keepIdleBytes(idle)) {
    co_await answerOverBudget();
    co_return false;
  }
  // The body's pace is counted from the handler's first wait for it.
  inRateStarted_ = false;
  // The head is parsed into the request: its bytes need not stay, and the
  // request's storage is charged for as long as it is held.
  in_.Shrink();
  if (!chargeRequest()) {
    co_await answerOverBudget();
    co_return false;
  }
  if (plainOnTls_) {
    co_await answerToHttps();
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
  if (broken_) {
    // The body still trickling in would reset the connection under the
    // answer.
    if (answeredSlow_) co_await lingeringClose();
    co_return false;
  }
  if (closeAfter_) {
    // Input still coming would make the close a reset, which can destroy the
    // answer before the peer has read it.
    if (!body_.Done() || !in_.Empty() || sock_.available(ec) > 0 ||
        (tls_ && tls_->HasPending())) {
      co_await lingeringClose();
    }
    co_return false;
  }
  co_return !core_.shuttingDown.load();
}

}  // namespace scribbet::http::internal
