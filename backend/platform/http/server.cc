#include "backend/platform/http/server.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "backend/platform/http/blocking.h"
#include "backend/platform/http/conn.h"
#include "backend/platform/http/error_log.h"
#include "backend/platform/http/listen.h"
#include "backend/platform/http/reclaim.h"

namespace scribbet::http {

namespace {

constexpr std::string_view kServerClosed = "http: Server closed";
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);
constexpr auto kFirstPoll = std::chrono::milliseconds(1);
constexpr auto kMaxPoll = std::chrono::milliseconds(500);
// A connection that has sent nothing this many whole seconds after it was
// accepted counts as idle for the shutdown.
constexpr int64_t kNewConnGrace = 5;
constexpr auto kReclaimLook = std::chrono::seconds(1);

std::string DurationText(std::chrono::milliseconds d) {
  if (d >= std::chrono::seconds(1) && d.count() % 1000 == 0) {
    return std::to_string(d.count() / 1000) + "s";
  }
  return std::to_string(d.count()) + "ms";
}

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::asio::error::get_system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

bool RetryAcceptSilently(const boost::system::error_code& ec) {
  int v = ec.value();
  return ec.category() == boost::asio::error::get_system_category() &&
         (v == ECONNABORTED || v == EINTR || v == EAGAIN || v == EPROTO ||
          v == EPERM || v == ECONNRESET);
}

}  // namespace

using internal::Conn;
using internal::ConnState;
using internal::Core;
using internal::Worker;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Server::Impl {
  Impl(std::string a, Handler& h, Options o) : addr(std::move(a)), core(h, o) {}
  ~Impl();

  void startWorkers();
  asio::awaitable<void> acceptLoop(base::Error& result);
  // Closes idle connections; true when nothing but idle ones was left.
  bool closeIdleConns();
  // Looks, once a second while there is anything to look at, whether a
  // burst has passed whose memory can go back to the system.
  void armReclaim();
  size_t connCount() const;

  std::string addr;
  Core core;

  std::mutex mu;         // guards the fields up to cv
  bool serving = false;  // ListenAndServe between its checks and its end
  bool acceptorOpen = false;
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
  for (auto& w : workers) {
    w->guard.reset();
    w->io.stop();
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  // Dropping the workers destroys what their connections still hold.
  workers.clear();
}

void Server::Impl::startWorkers() {
  if (!workers.empty()) return;
  unsigned n = core.opts.threads;
  if (n == 0) n = UsableCpus();
  for (unsigned i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    w->guard.emplace(w->io.get_executor());
    workers.push_back(std::move(w));
  }
  for (auto& w : workers) {
    Worker* wp = w.get();
    wp->thread = std::thread([wp] {
      internal::BindThreadPools(wp->io);
      for (;;) {
        try {
          wp->io.run();
          return;
        } catch (const std::exception& e) {
          LogError({"http: ", e.what()});
        }
      }
    });
  }
}

asio::awaitable<void> Server::Impl::acceptLoop(base::Error& result) {
  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    Worker& w = *workers[nextWorker];
    nextWorker = (nextWorker + 1) % workers.size();
    boost::system::error_code ec;
    tcp::socket sock = co_await acceptor->async_accept(
        w.io, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (core.shuttingDown.load() || ec == asio::error::operation_aborted) {
        result = base::Error(std::string(kServerClosed));
        co_return;
      }
      if (RetryAcceptSilently(ec)) continue;
      base::Error err("accept tcp " + boundAddr + ": accept4: " +
                      (ec.category() == asio::error::get_system_category()
                           ? base::ErrnoDescription(ec.value())
                           : ec.message()));
      if (!TemporaryAcceptError(ec)) {
        result = err;
        co_return;
      }
      delay = delay.count() == 0 ? kFirstAcceptPause
                                 : std::min<std::chrono::milliseconds>(
                                       delay * 2, kMaxAcceptPause);
      LogError("http: Accept error: " + err.Message() + "; retrying in " +
               DurationText(delay));
      pause->expires_after(delay);
      co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (core.shuttingDown.load()) {
        result = base::Error(std::string(kServerClosed));
        co_return;
      }
      continue;
    }
    delay = std::chrono::milliseconds(0);
    ++acceptedSinceLook;
    armReclaim();
    // The connection is made on its own thread, so that its memory comes
    // from that thread's arena: made here it would lie between the socket
    // states the reactor keeps for reuse, and what a burst of connections
    // freed could not go back to the system.
    w.pending.fetch_add(1);
    try {
      asio::post(w.io, [sock = std::move(sock), &w, this]() mutable {
        try {
          auto conn = std::make_shared<Conn>(std::move(sock), core, w);
          w.pending.fetch_sub(1);
          Conn::Start(std::move(conn));
        } catch (const std::bad_alloc&) {
          // No memory for the connection: it closes unanswered.
          w.pending.fetch_sub(1);
        }
      });
    } catch (const std::bad_alloc&) {
      w.pending.fetch_sub(1);  // closes unanswered; accepting goes on
    }
  }
}

size_t Server::Impl::connCount() const {
  size_t n = 0;
  for (const auto& w : workers) n += w->count.load(std::memory_order_relaxed);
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

bool Server::Impl::closeIdleConns() {
  bool quiescent = true;
  int64_t cutoff = static_cast<int64_t>(std::time(nullptr)) - kNewConnGrace;
  for (auto& w : workers) {
    // Accepted and not yet made: busy, as a new connection is.
    if (w->pending.load() > 0) quiescent = false;
    std::lock_guard lock(w->mu);
    for (Conn* c = w->head; c != nullptr; c = c->next) {
      ConnState s = c->State();
      bool idle = s == ConnState::kIdle ||
                  (s == ConnState::kNew && c->AcceptedUnix() < cutoff);
      if (!idle) {
        quiescent = false;
        continue;
      }
      if (c->closeRequested.exchange(true)) continue;
      asio::post(w->io, [weak = c->weak_from_this(), cutoff] {
        if (auto self = weak.lock()) self->CloseIfIdle(cutoff);
      });
    }
  }
  return quiescent;
}

Server::Server(std::string addr, Handler& handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(addr), handler, options)) {}

Server::~Server() = default;

base::Error Server::ListenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.core.shuttingDown.load() || s.serving) {
      return base::Error(std::string(kServerClosed));
    }
    s.serving = true;
  }
  auto finish = [&s](base::Error err) {
    std::lock_guard lock(s.mu);
    s.serving = false;
    s.acceptorOpen = false;
    s.cv.notify_all();
    return err;
  };

  auto listener = internal::Listen(s.addr);
  if (!listener.Ok()) return finish(listener.Err());
  {
    std::lock_guard lock(s.mu);
    if (s.core.shuttingDown.load()) {
      ::close(listener->fd);
      s.serving = false;
      s.cv.notify_all();
      return base::Error(std::string(kServerClosed));
    }
    boost::system::error_code ec;
    s.acceptor.emplace(s.acceptIo);
    s.acceptor->assign(listener->family == AF_INET6 ? tcp::v6() : tcp::v4(),
                       listener->fd, ec);
    if (ec) {
      ::close(listener->fd);
      s.acceptor.reset();
      s.serving = false;
      s.cv.notify_all();
      return base::Error("listen tcp " + listener->addr + ": " + ec.message());
    }
    s.pause.emplace(s.acceptIo);
    s.reclaimTimer.emplace(s.acceptIo);
    s.boundAddr = listener->addr;
    s.port.store(listener->port);
    s.acceptorOpen = true;
    s.startWorkers();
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
  {
    std::lock_guard lock(s.mu);
    boost::system::error_code ec;
    s.acceptor->close(ec);
    s.acceptor.reset();
    s.pause.reset();
    s.reclaimTimer.reset();
    s.reclaimArmed = false;
  }
  return finish(result);
}

base::Error Server::Shutdown(std::chrono::steady_clock::duration timeout) {
  Impl& s = *impl_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::unique_lock lock(s.mu);
    s.core.shuttingDown.store(true);
    if (s.acceptorOpen) {
      asio::post(s.acceptIo, [&s] {
        boost::system::error_code ec;
        if (s.acceptor) s.acceptor->close(ec);
        if (s.pause) s.pause->cancel();
        if (s.reclaimTimer) s.reclaimTimer->cancel();
      });
    }
    s.cv.wait(lock, [&s] { return !s.serving; });
  }

  std::mt19937 rng(std::random_device{}());
  auto interval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstPoll);
  for (;;) {
    if (s.closeIdleConns()) return base::Error();
    auto jitter = std::chrono::nanoseconds(
        std::uniform_int_distribution<int64_t>(0, interval.count() / 10)(rng));
    auto wake = std::chrono::steady_clock::now() + interval + jitter;
    interval = std::min<std::chrono::nanoseconds>(interval * 2, kMaxPoll);
    if (wake >= deadline) {
      std::this_thread::sleep_until(deadline);
      return base::Error("context deadline exceeded");
    }
    std::this_thread::sleep_until(wake);
  }
}

int Server::Port() const { return impl_->port.load(); }

const MemoryBudget* Server::Budget() const { return impl_->core.Budget(); }

bool Server::IsServerClosed(const base::Error& err) {
  return err.Message() == kServerClosed;
}

}  // namespace scribbet::http
