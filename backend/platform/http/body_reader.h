#pragma once

// A request's body as its handler reads it, straight off the connection:
// bytes the connection already received go first, then reads from the
// socket land in the handler's buffer, where chunked framing is parsed and
// taken out in place. A body that fails (the peer gone or silent past the
// body timeout, bad chunk framing, chunk lines or trailers past what the
// head left of the head limit) makes the connection close after the answer.

#include <cstddef>
#include <cstdint>
#include <span>

#include "backend/platform/base/error.h"
#include "backend/platform/http/conn_io.h"
#include "backend/platform/http/http.h"
#include "backend/platform/http/in_buffer.h"
#include "backend/platform/http/parser.h"

namespace scribbet::http::internal {

class BodyReader final : public Body {
 public:
  BodyReader(ConnIo& io, InBuffer& in) : io_(io), in_(in) {}
  Awaitable<ReadResult> Read(std::span<char> buf) override;
  Awaitable<base::Error> Wait() override;
  int64_t Length() const override { return length_; }

  // Starts the body of the request whose head parser has read. length: as
  // announced, -1 when chunked; done: there is none. expectContinue: the
  // first read sends "100 Continue" unless the answer has begun. headRoom:
  // the bytes of the head limit that the head left, which chunk-size lines
  // and trailers may take.
  void Reset(RequestParser& parser, int64_t length, bool done,
             bool expectContinue, size_t headRoom);
  bool Done() const { return done_; }
  bool Failed() const { return static_cast<bool>(err_); }
  bool ContinuePending() const { return expectContinue_ && !continueSent_; }
  // Reads and drops up to limit body bytes; true when the body ended.
  Awaitable<bool> Discard(size_t limit);

 private:
  // Into out, or dropped (at most size bytes) when discard.
  Awaitable<ReadResult> read(char* out, size_t size, bool discard);
  // Reads up to size - *got bytes straight from the socket to out + *got
  // and parses them there, adding the body bytes to *got; false when that
  // failed (err_ is set). Waits for data only when wait.
  Awaitable<bool> readInto(char* out, size_t size, size_t* got, bool wait);
  // Fails the body: reads give err from now on, the connection closes.
  ReadResult fail(base::Error err, size_t got);
  // Sends "100 Continue" once, when asked for and no answer has begun.
  Awaitable<base::Error> sendContinue();
  // The body has ended.
  void ended();

  ConnIo& io_;
  InBuffer& in_;
  RequestParser* parser_ = nullptr;
  int64_t length_ = 0;
  size_t headRoom_ = 0;
  bool done_ = true;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  base::Error err_;
};

}  // namespace scribbet::http::internal
