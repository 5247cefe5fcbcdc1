#pragma once

// One client connection: a coroutine that reads requests one after another,
// hands each to the handler and frames the answer. A connection lives on one
// io_context thread; only its state and age are read from other threads.

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "backend/platform/http/http.h"
#include "backend/platform/http/parser.h"
#include "backend/platform/http/server.h"

namespace scribbet::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What the server shares with its connections.
struct Core {
  Core(Handler& h, Options o)
      : handler(h), opts(o), budgetStore(o.memoryBudget) {}
  Handler& handler;
  Options opts;
  std::atomic<bool> shuttingDown{false};
  MemoryBudget budgetStore;
  // What requests and buffers are charged to; null when unbounded.
  MemoryBudget* Budget() {
    return opts.memoryBudget != 0 ? &budgetStore : nullptr;
  }
};

class Conn;

// One event-loop thread and the connections that live on it.
struct Worker {
  void Add(Conn* c);
  void Remove(Conn* c);

  std::mutex mu;  // guards the list below
  Conn* head = nullptr;
  std::atomic<size_t> count{0};    // connections listed
  std::atomic<size_t> pending{0};  // accepted, not yet made and listed
  // Declared after the list: destroying the io_context destroys the
  // connections, which unlink themselves.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>>
      guard;
  std::thread thread;
};

// Lets the calling thread's buffer pools give back, on io's timers, what
// they no longer need; called by each event-loop thread before it runs io.
void BindThreadPools(asio::io_context& io);

enum class ConnState : uint8_t {
  kNew,     // accepted, no byte received yet
  kActive,  // holds part of a request, or is answering one
  kIdle,    // answered, waiting for the next request
};

// Bytes received and not yet parsed. Storage is dropped while the
// connection is idle, so idle connections cost little memory, and is
// charged to the memory budget while held.
class InBuffer {
 public:
  InBuffer() = default;
  InBuffer(const InBuffer&) = delete;
  InBuffer& operator=(const InBuffer&) = delete;
  ~InBuffer() { drop(); }

  // Charges the storage to budget (null: unbounded); growth doubles up to
  // most bytes, beyond which it takes only what a Prepare asks.
  void Bound(MemoryBudget* budget, size_t most) {
    lease_ = BudgetLease::Take(budget, 0);
    most_ = most;
  }
  std::string_view Data() const { return {data_ + begin_, end_ - begin_}; }
  bool Empty() const { return begin_ == end_; }
  size_t Size() const { return end_ - begin_; }
  size_t Capacity() const { return cap_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Free space after the data, at least min bytes; empty when the budget
  // refuses the storage that would take.
  std::span<char> Prepare(size_t min);
  void Commit(size_t n) { end_ += n; }
  // Gives the storage back; only when empty.
  void Release();
  // Moves the data into a small block when the storage is far larger than
  // it, as after a long head.
  void Shrink();

 private:
  void drop();

  char* data_ = nullptr;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t most_ = SIZE_MAX;
  BudgetLease lease_ = BudgetLease::Take(nullptr, 0);
};

class Conn;

// The request body as the handler reads it, straight off the connection.
class BodyReader final : public Body {
 public:
  explicit BodyReader(Conn& c) : c_(c) {}
  Awaitable<ReadResult> Read(std::span<char> buf) override;
  int64_t Length() const override { return length_; }

  void Reset(int64_t length, bool done, bool expectContinue);
  bool Done() const { return done_; }
  bool Failed() const { return static_cast<bool>(err_); }
  bool ContinuePending() const { return expectContinue_ && !continueSent_; }
  // Reads and drops up to limit body bytes; true when the body ended.
  Awaitable<bool> Discard(size_t limit);

 private:
  // Into out, or dropped (at most size bytes) when discard.
  Awaitable<ReadResult> read(char* out, size_t size, bool discard);

  // Reads up to size bytes straight from the socket into out and parses
  // them there; false when the read failed (err_ is set). Waits for data
  // only when wait.
  Awaitable<bool> readInto(char* out, size_t size, size_t* got, bool wait);
  // Fails the body: reads give err from now on, the connection closes.
  ReadResult fail(base::Error err, size_t got);

  Conn& c_;
  int64_t length_ = 0;
  bool done_ = true;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  base::Error err_;
};

// Frames the handler's answer: buffers up to 2048 body bytes to learn the
// length, then Content-Length, chunked or close-delimited.
class Writer final : public ResponseWriter {
 public:
  explicit Writer(Conn& c) : c_(c) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Awaitable<base::Error> Write(std::string_view data) override;
  Awaitable<base::Error> SendFile(int fd, int64_t offset,
                                  int64_t count) override;
  Awaitable<base::Error> SendSnapshot(FileSnapshot& snapshot) override;
  bool WroteHeader() const override { return wroteHeader_; }

  void Reset(bool isHead, bool http11);
  // Sends what is buffered and ends the body.
  Awaitable<base::Error> Finish();
  bool HeadSent() const { return headSent_; }
  // Drops pooled storage while the connection is idle.
  void Release();

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  // Fixes the framing and formats the head into head_.
  void buildHead(bool finished);
  Awaitable<base::Error> flush(std::string_view data, bool finished);
  // The checks before body bytes of a file or a snapshot: the result to
  // give back at once (an error, or nothing to send), or none to go on.
  std::optional<base::Error> admit(int64_t count);
  // Sends count bytes of the file fd from offset, or of the snapshot whose
  // pipe fd is, after the head if it has not gone yet.
  Awaitable<base::Error> sendFileBody(int fd, int64_t offset, int64_t count,
                                      FileSnapshot* snapshot);
  // Moves left bytes to the socket: from the file fd at *off by sendfile,
  // or, with a snapshot, from its pipe fd by splice.
  Awaitable<base::Error> pump(int fd, off_t* off, int64_t left,
                              FileSnapshot* snapshot);

  Conn& c_;
  Headers header_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool isHead_ = false;
  bool http11_ = true;
  bool bodyAllowed_ = true;
  int64_t declared_ = -1;  // the handler's Content-Length
  int64_t written_ = 0;    // body bytes the handler wrote
  Framing framing_ = Framing::kNone;
  bool hasDate_ = false;        // the handler set Date
  bool hasConnection_ = false;  // the handler set Connection
  std::string connection_;      // and its value
  std::string head_;
  std::string body_;  // buffered body bytes, before the head is sent
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket socket, Core& core, Worker& worker);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Begins serving, on the connection's own thread.
  static void Start(std::shared_ptr<Conn> self);

  ConnState State() const { return state_.load(std::memory_order_acquire); }
  int64_t AcceptedUnix() const { return acceptedUnix_; }
  // On the connection's thread: closes it when it is still idle, or new and
  // accepted before cutoffUnix.
  void CloseIfIdle(int64_t cutoffUnix);

  std::atomic<bool> closeRequested{false};
  Conn* prev = nullptr;  // Worker's list
  Conn* next = nullptr;

 private:
  friend class BodyReader;
  friend class Writer;

  enum class Expiry { kClose, kCancel };

  // Waits, holding no buffer and no coroutine, for the first bytes of the
  // first request.
  void awaitRequest();
  // Starts the small read that waits, without a coroutine, for a request.
  void readIdle();
  void onReadable(const boost::system::error_code& ec, size_t n);
  // Serves requests while they come back to back.
  static Awaitable<void> serve(std::shared_ptr<Conn> self);
  // Between requests: gives the buffers back and arms the idle deadline;
  // false when the connection is to end instead.
  bool prepareIdle();
  // Reports a failure that escaped the handler.
  void logFailure(const char* what);
  // Moves the bytes of the small idle read into the input buffer; false when
  // the budget refuses the buffer.
  bool takeIdleBytes();
  // The request's own storage: its head, target and fields.
  size_t requestBytes() const;
  // Charges the request's storage to the budget; false when refused.
  bool chargeRequest();
  // After an answer: gives back what a large request took, keeping small
  // storage for the next one unless keepNothing.
  void releaseRequest(bool keepNothing);
  // Answers 503 at once, without a coroutine or an allocation, and closes:
  // for when memory ran out.
  void refuseNow();
  // Reads, answers and settles one request; false when the connection ends.
  Awaitable<bool> handleRequest();
  // Reads more bytes into in_; 0 with ec set on failure or end of stream,
  // no_buffer_space when the budget refuses the room.
  Awaitable<size_t> readSome(boost::system::error_code& ec);
  // Sends all of the buffers; false when the peer is gone.
  // more: further bytes follow at once (MSG_MORE), so the kernel may hold
  // these back to fill a segment with them.
  Awaitable<bool> send(std::span<const asio::const_buffer> bufs,
                       bool more = false);
  // The engine's own answer, then the connection closes. retryAfter adds
  // "Retry-After" for answers that a later try may pass.
  Awaitable<void> answerError(std::string_view status, std::string_view body,
                              bool retryAfter = false);
  Awaitable<void> answerOverBudget();
  Awaitable<void> lingeringClose();
  Awaitable<void> settleBody();

  // Closes the connection and drops its buffers.
  void finish();
  void setState(ConnState s) { state_.store(s, std::memory_order_release); }
  void setDeadline(Clock::time_point t, Expiry e);
  void clearDeadline() { deadline_ = Clock::time_point::max(); }
  void onTimer();

  tcp::socket sock_;
  Core& core_;
  Worker& worker_;
  std::atomic<ConnState> state_{ConnState::kNew};
  int64_t acceptedUnix_ = 0;

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedAt_ = Clock::time_point::max();
  Expiry expiry_ = Expiry::kClose;
  bool timedOut_ = false;

  // Where the first bytes of each request land while idle.
  std::array<char, 512> idleBuf_;
  size_t idleBytes_ = 0;  // read into idleBuf_, not yet in in_
  InBuffer in_;
  Request req_;
  BudgetLease reqLease_;  // the budget held for req_'s storage
  std::optional<RequestParser> parser_;
  BodyReader body_{*this};
  Writer w_{*this};
  bool closeAfter_ = false;   // close once this answer is out
  bool mustClose_ = false;    // "Connection: close" belongs on the answer
  bool broken_ = false;       // writing failed; nothing more can be sent
  bool unreadInput_ = false;  // the peer may still be sending this request
  size_t headBytes_ = 0;      // of the request being read
};

}  // namespace scribbet::http::internal
