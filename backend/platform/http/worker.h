#pragma once

// The engine's threads: one Worker per event-loop thread, holding the
// connections that live on it, the storage they share, and its shard of the
// shutdown's gate. Core is what the server shares with every connection.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "backend/platform/http/budget.h"
#include "backend/platform/http/buffer_pool.h"
#include "backend/platform/http/clients.h"
#include "backend/platform/http/date_cache.h"
#include "backend/platform/http/gate.h"
#include "backend/platform/http/http.h"
#include "backend/platform/http/server.h"

namespace scribbet::http::internal {

struct Core {
  Core(Handler& h, Options o, size_t threads, size_t slots)
      : handler(h),
        opts(o),
        budgetStore(o.memoryBudget),
        gate(threads),
        clients(Budget(), slots) {}
  Handler& handler;
  Options opts;
  std::atomic<bool> shuttingDown{false};
  MemoryBudget budgetStore;
  Gate gate;  // one shard per worker
  Clients clients;  // the fair shares of budgetStore and of the slots
  // What all requests and buffers are charged to, through their client's
  // share; null when unbounded.
  MemoryBudget* Budget() {
    return opts.memoryBudget != 0 ? &budgetStore : nullptr;
  }
};

class Conn;

class Worker {
 public:
  Worker(Core& core, size_t index);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread, which runs the event loop until Stop.
  void Start();
  // Ends the event loop and joins the thread. The connections left are
  // destroyed with the Worker.
  void Stop();

  // Takes an accepted socket from peer, counted for client: the connection
  // is made and served on this worker's thread, and counts as busy from now
  // on. Without a client (it held its share) the connection is answered
  // 503 and closed.
  void Adopt(boost::asio::ip::tcp::socket sock,
             boost::asio::ip::tcp::endpoint peer,
             std::shared_ptr<Client> client);
  // Adds to out the connections of this worker that wait (Conn::
  // WaitingSince) and have waited longest, at most n, each with the time
  // it began to wait.
  void OldestIdle(size_t n,
                  std::vector<std::pair<int64_t, std::weak_ptr<Conn>>>& out);
  // Closes c on this worker's thread if it is still idle or silent.
  void CloseWaiting(std::weak_ptr<Conn> c);
  // Closes, on this worker's thread, the connections that are idle, and
  // those that are new and were accepted before cutoffUnix. Returns the
  // earliest second a new connection left open was accepted, if any.
  std::optional<int64_t> CloseIdle(int64_t cutoffUnix);

  // Connections listed here now.
  size_t Count() const { return count_.load(std::memory_order_relaxed); }
  // The connections listed: Adopt adds each once it is made, its
  // destructor removes it.
  void Add(Conn* c);
  void Remove(Conn* c);
  // The gate's count of this worker's busy connections.
  void Enter() { core_.gate.Enter(index_); }
  void Leave() { core_.gate.Leave(index_); }

  boost::asio::io_context& Io() { return io_; }
  BufferPool& Pool() { return pool_; }
  DateCache& Date() { return date_; }

 private:
  Core& core_;
  const size_t index_;
  BufferPool pool_;
  DateCache date_;
  std::mutex mu_;  // guards the list
  Conn* head_ = nullptr;
  std::atomic<size_t> count_{0};
  // After the list and the pool: destroying the io_context destroys the
  // connections, which unlink themselves and give their storage back.
  boost::asio::io_context io_{1};
  boost::asio::steady_timer poolLook_{io_};  // when the pool looks next
  std::optional<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      guard_;
  std::thread thread_;
};

}  // namespace scribbet::http::internal
