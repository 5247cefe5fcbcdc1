#include "backend/platform/http/server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "backend/platform/http/blocking.h"
#include "backend/platform/http/error_log.h"
#include "backend/platform/http/listen.h"
#include "backend/platform/http/reclaim.h"
#include "backend/platform/http/worker.h"

namespace scribbet::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using internal::Core;
using internal::Worker;

constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);
constexpr auto kReclaimLook = std::chrono::seconds(1);

base::Error ServerClosed() {
  return base::Error(base::ErrorKind::kClosed, "http: Server closed");
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d >= std::chrono::seconds(1) && d.count() % 1000 == 0) {
    return std::to_string(d.count() / 1000) + "s";
  }
  return std::to_string(d.count()) + "ms";
}

bool SystemError(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_system_category();
}

// Out of descriptors or memory: accepting can go on once some are free.
bool TemporaryAcceptError(const boost::system::error_code& ec) {
  int v = ec.value();
  return SystemError(ec) &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// A connection that failed before it was taken, or a signal: the next one
// is accepted at once.
bool RetryAcceptSilently(const boost::system::error_code& ec) {
  int v = ec.value();
  return SystemError(ec) && (v == ECONNABORTED || v == EINTR || v == EAGAIN ||
                             v == EPROTO || v == EPERM || v == ECONNRESET);
}

// The connections to hold: as given, else the descriptor limit, raised to
// its hard maximum first (each connection takes a descriptor), less a part
// kept for the files, pipes and listener the server opens besides.
size_t ConnectionSlots(size_t given) {
  if (given != 0) return given;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  size_t fds = lim.rlim_cur == RLIM_INFINITY
                   ? size_t{1} << 20
                   : static_cast<size_t>(lim.rlim_cur);
  size_t spare = std::max<size_t>(64, fds / 8);
  return fds > spare + 16 ? fds - spare : 16;
}

// How many waiting connections an accept that ran out of descriptors
// closes, so that the next try finds one.
constexpr size_t kReclaimOnExhaustion = 16;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// When a connection accepted in second acceptedUnix, still silent, becomes
// idle for the shutdown: once more than grace whole seconds passed. Read
// from the same clock as UnixNow, so that a wake at that time finds it idle.
Clock::time_point GraceEnds(int64_t acceptedUnix, int64_t grace) {
  auto at = std::chrono::system_clock::from_time_t(
      static_cast<std::time_t>(acceptedUnix + grace + 1));
  auto left = at - std::chrono::system_clock::now();
  return Clock::now() +
         std::max(std::chrono::duration_cast<Clock::duration>(left),
                  Clock::duration::zero());
}

}  // namespace

struct Server::Impl {
  Impl(std::string a, Handler& h, Options o)
      : addr(std::move(a)),
        threads(o.threads != 0 ? o.threads : UsableCpus()),
        core(h, o, threads, ConnectionSlots(o.maxConns)) {}
  ~Impl();

  void startWorkers();
  asio::awaitable<void> acceptLoop(base::Error& result);
  // Closes idle connections and new ones past their grace; the earliest
  // accept second of the new ones left, if any.
  std::optional<int64_t> closeIdleConns();
  // Looks, once a second while there is anything to look at, whether a
  // burst has passed whose memory can go back to the system.
  void armReclaim();
  size_t connCount() const;
  // Closes the n connections that have waited longest for a request
  // (idle after an answer, or silent since accept), to make room.
  void closeLongestWaiting(size_t n);
  // Closes the listening socket; with mu held and the accept loop not
  // running.
  void closeAcceptor();

  std::string addr;
  const unsigned threads;
  Core core;

  std::mutex mu;         // guards the fields up to cv
  bool serving = false;  // Serve runs the accept loop
  std::condition_variable cv;

  asio::io_context acceptIo{1};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> pause;
  std::optional<asio::steady_timer> reclaimTimer;
  bool reclaimArmed = false;
  bool accepting = false;  // the accept loop runs (on acceptIo)
  size_t acceptedSinceLook = 0;
  internal::Reclaimer reclaimer;
  std::string boundAddr;
  std::atomic<int> port{0};

  std::vector<std::unique_ptr<Worker>> workers;
  size_t nextWorker = 0;
};

Server::Impl::~Impl() {
  for (auto& w : workers) w->Stop();
  // Dropping the workers destroys what their connections still hold.
  workers.clear();
}

void Server::Impl::startWorkers() {
  if (!workers.empty()) return;
  for (unsigned i = 0; i < threads; ++i) {
    workers.push_back(std::make_unique<Worker>(core, i));
  }
  for (auto& w : workers) w->Start();
}

void Server::Impl::closeAcceptor() {
  boost::system::error_code ec;
  if (acceptor) acceptor->close(ec);
  acceptor.reset();
  pause.reset();
  reclaimTimer.reset();
  reclaimArmed = false;
}

asio::awaitable<void> Server::Impl::acceptLoop(base::Error& result) {
  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    Worker& w = *workers[nextWorker];
    nextWorker = (nextWorker + 1) % workers.size();
    boost::system::error_code ec;
    // The peer as accept gives it: asked of the socket later, a peer that
    // has reset the connection meanwhile could no longer be told.
    tcp::endpoint peer;
    tcp::socket sock = co_await acceptor->async_accept(
        w.Io(), peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (core.shuttingDown.load() || ec == asio::error::operation_aborted) {
        result = ServerClosed();
        co_return;
      }
      if (RetryAcceptSilently(ec)) continue;
      std::string why =
          SystemError(ec) ? base::ErrnoDescription(ec.value()) : ec.message();
      base::Error err(SystemError(ec) ? base::Error::KindOfErrno(ec.value())
                                      : base::ErrorKind::kOther,
                      "accept tcp " + boundAddr + ": accept4: " + why);
      if (!TemporaryAcceptError(ec)) {
        result = err;
        co_return;
      }
      // Out of descriptors: connections that only wait make room.
      closeLongestWaiting(kReclaimOnExhaustion);
      delay = delay.count() == 0 ? kFirstAcceptPause
                                 : std::min<std::chrono::milliseconds>(
                                       delay * 2, kMaxAcceptPause);
      LogError("http: Accept error: " + err.Message() + "; retrying in " +
               DurationText(delay));
      pause->expires_after(delay);
      co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (core.shuttingDown.load()) {
        result = ServerClosed();
        co_return;
      }
      continue;
    }
    delay = std::chrono::milliseconds(0);
    ++acceptedSinceLook;
    armReclaim();
    std::shared_ptr<internal::Client> client =
        core.clients.Enter(peer.address());
    // Past the slots, connections that only wait make room.
    size_t held = core.clients.Conns();
    if (held > core.clients.Slots()) {
      closeLongestWaiting(held - core.clients.Slots());
    }
    w.Adopt(std::move(sock), peer, std::move(client));
  }
}

void Server::Impl::closeLongestWaiting(size_t n) {
  std::vector<std::pair<int64_t, std::weak_ptr<internal::Conn>>> all;
  std::vector<size_t> owner;
  for (size_t i = 0; i < workers.size(); ++i) {
    workers[i]->OldestIdle(n, all);
    owner.resize(all.size(), i);
  }
  std::vector<size_t> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  size_t take = std::min(n, order.size());
  std::partial_sort(order.begin(), order.begin() + take, order.end(),
                    [&](size_t a, size_t b) { return all[a].first < all[b].first; });
  for (size_t i = 0; i < take; ++i) {
    workers[owner[order[i]]]->CloseWaiting(std::move(all[order[i]].second));
  }
}

size_t Server::Impl::connCount() const {
  size_t n = 0;
  for (const auto& w : workers) n += w->Count();
  return n;
}

void Server::Impl::armReclaim() {
  if (reclaimArmed || !reclaimTimer || !accepting) return;
  reclaimArmed = true;
  reclaimTimer->expires_after(kReclaimLook);
  reclaimTimer->async_wait([this](const boost::system::error_code& ec) {
    reclaimArmed = false;
    if (ec) return;
    size_t conns = connCount();
    MemoryBudget* b = core.Budget();
    size_t bytes = b != nullptr ? b->Used() : 0;
    size_t peak = b != nullptr ? b->TakePeak() : 0;
    reclaimer.Look(conns, std::exchange(acceptedSinceLook, 0), bytes, peak);
    if (reclaimer.Pending(conns, bytes)) armReclaim();
  });
}

std::optional<int64_t> Server::Impl::closeIdleConns() {
  int64_t cutoff = UnixNow() - core.opts.silentGrace.count();
  std::optional<int64_t> earliest;
  for (auto& w : workers) {
    std::optional<int64_t> e = w->CloseIdle(cutoff);
    if (e && (!earliest || *e < *earliest)) earliest = e;
  }
  return earliest;
}

Server::Server(std::string addr, Handler& handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(addr), handler, options)) {}

Server::~Server() = default;

base::Error Server::Listen() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.core.shuttingDown.load()) return ServerClosed();
    if (s.acceptor) return {};
  }
  auto listener = internal::Listen(s.addr);
  if (!listener.Ok()) return listener.Err();
  std::lock_guard lock(s.mu);
  if (s.core.shuttingDown.load() || s.acceptor) {
    ::close(listener->fd);
    return s.core.shuttingDown.load() ? ServerClosed() : base::Error();
  }
  boost::system::error_code ec;
  s.acceptor.emplace(s.acceptIo);
  s.acceptor->assign(listener->family == AF_INET6 ? tcp::v6() : tcp::v4(),
                     listener->fd, ec);
  if (ec) {
    ::close(listener->fd);
    s.acceptor.reset();
    return base::Error("listen tcp " + listener->addr + ": " + ec.message());
  }
  s.pause.emplace(s.acceptIo);
  s.reclaimTimer.emplace(s.acceptIo);
  s.boundAddr = listener->addr;
  s.port.store(listener->port);
  s.startWorkers();
  return {};
}

base::Error Server::Serve() {
  Impl& s = *impl_;
  if (base::Error err = Listen()) return err;
  {
    std::lock_guard lock(s.mu);
    if (s.core.shuttingDown.load() || s.serving || !s.acceptor) {
      return ServerClosed();
    }
    s.serving = true;
  }

  base::Error result;
  // The looks for memory to give back last as long as accepting does, so
  // that the loop's end lets run() return.
  s.accepting = true;
  asio::co_spawn(
      s.acceptIo,
      [&s, &result]() -> asio::awaitable<void> {
        co_await s.acceptLoop(result);
        s.accepting = false;
        if (s.reclaimTimer) s.reclaimTimer->cancel();
      },
      asio::detached);
  s.acceptIo.restart();
  s.acceptIo.run();

  std::lock_guard lock(s.mu);
  s.closeAcceptor();
  s.serving = false;
  s.cv.notify_all();
  return result;
}

base::Error Server::ListenAndServe() { return Serve(); }

base::Error Server::Shutdown(std::chrono::steady_clock::duration timeout) {
  Impl& s = *impl_;
  auto deadline = Clock::now() + timeout;
  {
    std::unique_lock lock(s.mu);
    s.core.shuttingDown.store(true);
    s.core.gate.Close();
    if (s.serving) {
      asio::post(s.acceptIo, [&s] {
        boost::system::error_code ec;
        if (s.acceptor) s.acceptor->close(ec);
        if (s.pause) s.pause->cancel();
        if (s.reclaimTimer) s.reclaimTimer->cancel();
      });
    } else {
      s.closeAcceptor();  // listening, but not serving
    }
    s.cv.wait(lock, [&s] { return !s.serving; });
  }

  // Each look closes what has become idle; the gate wakes the wait when the
  // busy count falls to zero or a connection is made, and the wait ends by
  // itself when a silent one's grace runs out.
  for (;;) {
    uint64_t mark = s.core.gate.Mark();
    std::optional<int64_t> earliestNew = s.closeIdleConns();
    if (s.core.gate.Count() == 0) return base::Error();
    if (Clock::now() >= deadline) {
      return base::Error(base::ErrorKind::kTimeout,
                         "context deadline exceeded");
    }
    Clock::time_point wake = deadline;
    if (earliestNew) {
      wake = std::min(wake,
                      GraceEnds(*earliestNew, s.core.opts.silentGrace.count()));
    }
    s.core.gate.Wait(mark, wake);
  }
}

int Server::Port() const { return impl_->port.load(); }

const MemoryBudget* Server::Budget() const { return impl_->core.Budget(); }

}  // namespace scribbet::http
