#include "backend/platform/http/worker.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <memory>
#include <new>
#include <utility>

#include "backend/platform/http/conn.h"
#include "backend/platform/http/error_log.h"

namespace scribbet::http::internal {

namespace asio = boost::asio;

constexpr auto kPoolLookEvery = std::chrono::seconds(1);

Worker::Worker(Core& core, size_t index) : core_(core), index_(index) {
  guard_.emplace(io_.get_executor());
}

Worker::~Worker() {
  Stop();
  // The connections destroyed with the io_context give their storage back
  // to a pool that arms no more looks.
  pool_.StopLooks();
}

void Worker::Start() {
  thread_ = std::thread([this] {
    // Snapshots taken by handlers on this thread reuse its pipes.
    PipeSource::SetThisThread(&pool_);
    pool_.Bind([this] {
      poolLook_.expires_after(kPoolLookEvery);
      poolLook_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) pool_.Look();  // arms the next look itself
      });
    });
    const Options& opts = core_.opts;
    if (opts.loopStart) opts.loopStart();
    for (;;) {
      try {
        if (!opts.afterTurn) {
          io_.run();
          return;
        }
        // A turn: the first handler that is ready (waiting for one), then
        // all that are ready by then.
        while (io_.run_one() != 0) {
          io_.poll();
          opts.afterTurn();
        }
        opts.afterTurn();
        return;
      } catch (const std::exception& e) {
        if (opts.afterTurn) opts.afterTurn();
        LogError({"http: ", e.what()});
      }
    }
  });
}

void Worker::Stop() {
  guard_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void Worker::Adopt(asio::ip::tcp::socket sock, asio::ip::tcp::endpoint peer,
                   std::shared_ptr<Client> client) {
  Enter();
  // The connection is made on its own thread, so that its memory comes
  // from that thread's arena: made on the accepting thread it would lie
  // between the socket states the reactor keeps for reuse, and what a burst
  // of connections freed could not go back to the system.
  try {
    asio::post(io_, [this, sock = std::move(sock), peer,
                     client = std::move(client)]() mutable {
      std::shared_ptr<Conn> conn;
      try {
        conn = std::make_shared<Conn>(std::move(sock), peer, std::move(client),
                                      core_, *this);
      } catch (const std::bad_alloc&) {
        Leave();  // no memory for the connection: it closes unanswered
        return;
      }
      // Listed once made whole: a shutdown that finds it in the list may
      // take a weak reference to it.
      Add(conn.get());
      // A shutdown under way looks again: this one may have to be closed
      // when it has stayed silent long enough.
      if (core_.gate.Closing()) core_.gate.Wake();
      try {
        Conn::Start(std::move(conn));
      } catch (const std::bad_alloc&) {
        // Closed unanswered; the connection gave its count back.
      }
    });
  } catch (const std::bad_alloc&) {
    Leave();  // closes unanswered; accepting goes on
  }
}

void Worker::Add(Conn* c) {
  std::lock_guard lock(mu_);
  c->next = head_;
  if (head_ != nullptr) head_->prev = c;
  head_ = c;
  count_.fetch_add(1, std::memory_order_relaxed);
}

void Worker::Remove(Conn* c) {
  std::lock_guard lock(mu_);
  if (c->prev != nullptr) {
    c->prev->next = c->next;
  } else if (head_ == c) {
    head_ = c->next;
  } else {
    return;  // not listed
  }
  count_.fetch_sub(1, std::memory_order_relaxed);
  if (c->next != nullptr) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

void Worker::OldestIdle(
    size_t n, std::vector<std::pair<int64_t, std::weak_ptr<Conn>>>& out) {
  const size_t from = out.size();
  auto later = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::lock_guard lock(mu_);
  for (Conn* c = head_; c != nullptr; c = c->next) {
    std::optional<int64_t> since = c->WaitingSince();
    if (!since) continue;
    // A heap of the n that waited longest, the most recent on top.
    if (out.size() - from < n) {
      out.emplace_back(*since, c->weak_from_this());
      std::push_heap(out.begin() + from, out.end(), later);
    } else if (n > 0 && *since < out[from].first) {
      std::pop_heap(out.begin() + from, out.end(), later);
      out.back() = {*since, c->weak_from_this()};
      std::push_heap(out.begin() + from, out.end(), later);
    }
  }
}

void Worker::CloseWaiting(std::weak_ptr<Conn> c) {
  asio::post(io_, [weak = std::move(c)] {
    if (auto self = weak.lock()) self->CloseIfWaiting();
  });
}

std::optional<int64_t> Worker::CloseIdle(int64_t cutoffUnix) {
  std::optional<int64_t> earliestNew;
  std::lock_guard lock(mu_);
  for (Conn* c = head_; c != nullptr; c = c->next) {
    ConnState s = c->State();
    bool idle = s == ConnState::kIdle ||
                (s == ConnState::kNew && c->AcceptedUnix() < cutoffUnix);
    if (!idle) {
      if (s == ConnState::kNew &&
          (!earliestNew || c->AcceptedUnix() < *earliestNew)) {
        earliestNew = c->AcceptedUnix();
      }
      continue;
    }
    if (c->closeRequested.exchange(true)) continue;
    asio::post(io_, [weak = c->weak_from_this(), cutoffUnix] {
      if (auto self = weak.lock()) self->CloseIfIdle(cutoffUnix);
    });
  }
  return earliestNew;
}

}  // namespace scribbet::http::internal
