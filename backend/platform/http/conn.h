#pragma once

// One client connection from accept to close: it waits for requests, reads
// each head, hands the request to the handler, settles the body the handler
// left, and closes when the answer or the peer says so, when a deadline
// passes, or when the server shuts down. It lives on its Worker's thread;
// only its state and age are read from other threads.
//
// Deadlines: a connection that sends nothing closes after the idle timeout
// (from accept, and from each answer); a head must be complete within the
// header timeout of its first byte; a body read, and each send, must make
// progress within the body and write timeouts. Heads, bodies and answers
// must also keep the least pace (Options::minRateBytes): a head or a body
// that falls behind is answered 408, an answer's connection closes.

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "backend/platform/http/body_reader.h"
#include "backend/platform/http/conn_io.h"
#include "backend/platform/http/http.h"
#include "backend/platform/http/in_buffer.h"
#include "backend/platform/http/parser.h"
#include "backend/platform/http/rate.h"
#include "backend/platform/http/response_writer.h"
#include "backend/platform/http/tls_session.h"
#include "backend/platform/http/worker.h"

namespace scribbet::http::internal {

enum class ConnState : uint8_t {
  kNew,     // accepted, no byte received yet
  kActive,  // holds part of a request, or is answering one
  kIdle,    // answered, waiting for the next request
};

class Conn : public std::enable_shared_from_this<Conn>,
             private ConnIo,
             private ClientWatch {
 public:
  using tcp = boost::asio::ip::tcp;
  using Clock = std::chrono::steady_clock;

  // Counts as busy on worker's gate from now on, taking over the count the
  // worker took when it adopted the socket; unlisted from worker when it
  // goes, and from its client. Without a client it answers 503 and closes.
  Conn(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<Client> client,
       Core& core, Worker& worker);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Begins serving, on the connection's own thread.
  static void Start(std::shared_ptr<Conn> self);

  ConnState State() const { return state_.load(std::memory_order_acquire); }
  int64_t AcceptedUnix() const { return acceptedUnix_; }
  // On the connection's thread: closes it when it is still idle, or new and
  // accepted before cutoffUnix.
  void CloseIfIdle(int64_t cutoffUnix);
  // When it began to wait for a request (steady clock, ns), if it waits:
  // idle after an answer, or silent since its accept for longer than the
  // silent grace.
  std::optional<int64_t> WaitingSince() const;
  // On the connection's thread: closes it when it still waits so.
  void CloseIfWaiting();

  std::atomic<bool> closeRequested{false};
  Conn* prev = nullptr;  // Worker's list
  Conn* next = nullptr;

 private:
  enum class Expiry { kClose, kCancel };

  // ConnIo, for the body reader and the response writer.
  Awaitable<base::Error> Send(std::span<const boost::asio::const_buffer> bufs,
                              bool more) override;
  Awaitable<base::Error> AwaitWritable() override;
  int Socket() override;
  bool CanSendFile() const override { return tls_ == nullptr; }
  bool Secure() const override { return tls_ != nullptr; }
  const base::Error& Broken() const override { return broken_; }
  void Break(base::Error why) override;
  Awaitable<base::Result<size_t>> Receive(std::span<char> out,
                                          bool wait) override;
  Awaitable<base::Error> Fill() override;
  Awaitable<base::Error> AwaitReadable() override;
  void BodyEnded() override { watchIfAsked(); }
  void CloseAfter() override { closeAfter_ = true; }
  bool ClosingAfter() const override { return closeAfter_; }
  bool ShuttingDown() const override;
  bool AnswerStarted() const override { return w_.HeadSent(); }
  void Took(size_t n) override { outRate_.Add(n, Clock::now()); }
  bool RequestRead() const override { return body_.Done(); }

  // ClientWatch.
  std::stop_token Gone() override;
  // Watches the socket while the handler runs, once asked and the body is
  // read.
  void watchIfAsked();
  void watch();
  void onWatch(const boost::system::error_code& ec, uint64_t round);
  // Ends the watch of a request whose handler returned.
  void stopWatch();

  // The transport, the socket or TLS over it. readNow reads what has
  // arrived, with would_block when nothing has; readWait waits for the
  // first bytes when nothing has (under no deadline of its own).
  size_t readNow(std::span<char> out, boost::system::error_code& ec);
  Awaitable<size_t> readWait(std::span<char> out,
                             boost::system::error_code& ec);
  Awaitable<base::Error> sendTls(
      std::span<const boost::asio::const_buffer> bufs);
  // On a TLS port: TLS or plain HTTP, told by the first byte.
  void sniff();
  static Awaitable<void> handshake(std::shared_ptr<Conn> self);
  // Plain HTTP on a TLS port: the same URL over https.
  Awaitable<void> answerToHttps();
  // The idle read of a TLS connection, once its socket is readable.
  void readIdleTls();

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
  // Moves rest, bytes of the small idle read, into the input buffer, and
  // empties it; false when the budget refuses the buffer.
  bool keepIdleBytes(std::string_view& rest);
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
  // Runs the handler; false when it failed and the connection must end.
  Awaitable<bool> runHandler();
  // Reads more bytes into in_; 0 with ec set on failure or end of stream,
  // no_buffer_space when the budget refuses the room.
  Awaitable<size_t> readSome(boost::system::error_code& ec);
  // Why a read failed, from its error code.
  base::Error readFailure(const boost::system::error_code& ec) const;
  // The engine's own answer, then the connection closes. retryAfter adds
  // "Retry-After" for answers that a later try may pass.
  Awaitable<void> answerError(std::string_view status, std::string_view body,
                              bool retryAfter = false);
  Awaitable<void> answerOverBudget();
  // A body read fell behind the least pace: answers 408 while the handler
  // reads and nothing of its answer has gone, and breaks the connection.
  Awaitable<void> refuseSlowBody(const base::Error& why);
  Awaitable<void> lingeringClose();
  Awaitable<void> settleBody();

  // Closes the connection and drops its buffers.
  void finish();
  // Records the state, and whether it keeps a shutdown waiting.
  void setState(ConnState s);
  void setDeadline(Clock::time_point t, Expiry e, bool byRate = false);
  // Arms the deadline of a wait on the peer: within timeout, and before
  // rate falls behind, its phase starting now if it has not yet.
  void awaitDeadline(MinRate& rate, bool& started,
                     std::chrono::milliseconds timeout);
  void clearDeadline() { deadline_ = Clock::time_point::max(); }
  void onTimer();

  tcp::socket sock_;
  std::shared_ptr<Client> client_;  // null: refused, answered 503
  Core& core_;
  Worker& worker_;
  std::atomic<int64_t> waitingSince_{0};  // steady ns, when it began to wait
  std::atomic<ConnState> state_{ConnState::kNew};
  bool busy_ = true;  // counted on the gate
  int64_t acceptedUnix_ = 0;

  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedAt_ = Clock::time_point::max();
  Expiry expiry_ = Expiry::kClose;
  bool deadlineByRate_ = false;  // the deadline armed is the least pace's
  bool timedOut_ = false;
  bool tooSlow_ = false;  // and it was the least pace that ran out
  MinRate inRate_;   // of the head, then of the body
  bool inRateStarted_ = false;
  MinRate outRate_;  // of the answer
  bool outRateStarted_ = false;
  bool inHandler_ = false;  // the handler runs
  bool answeredSlow_ = false;  // the engine answered 408 to a slow body
  std::unique_ptr<TlsSession> tls_;  // null: plain TCP
  TlsSession::Wait tlsWait_ = TlsSession::Wait::kNothing;  // of readNow
  bool plainOnTls_ = false;  // plain HTTP on a TLS port
  // Whether the client has gone, for the handler that asked (ClientGone).
  std::optional<std::stop_source> gone_;
  bool watching_ = false;  // a wait for the socket's input is armed
  uint64_t watchRound_ = 0;  // tells a stale wait's completion

  // Where the first bytes of each request land while idle.
  std::array<char, 512> idleBuf_;
  size_t idleBytes_ = 0;  // read into idleBuf_, not yet in in_
  InBuffer in_;
  Request req_;
  BudgetLease reqLease_;  // the budget held for req_'s storage
  std::optional<RequestParser> parser_;
  BodyReader body_;
  Writer w_;
  bool closeAfter_ = false;   // close once this answer is out
  base::Error broken_;        // why nothing more can be sent
  size_t headBytes_ = 0;      // of the request being read
};

}  // namespace scribbet::http::internal
