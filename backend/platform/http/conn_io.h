#pragma once

// What the body reader and the response writer reach of their connection:
// its socket under the engine's deadlines, and what becomes of the
// connection after the answer. The connection implements it; the reader and
// the writer hold nothing else of it.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <span>

#include "backend/platform/base/error.h"
#include "backend/platform/http/http.h"

namespace scribbet::http::internal {

// Why a send failed, from the errno of the call: "write: broken pipe",
// "write: connection reset by peer", of that errno's kind.
inline base::Error SendError(int err) {
  return base::Error(base::Error::KindOfErrno(err),
                     "write: " + base::ErrnoDescription(err));
}

// The peer took nothing within the write timeout.
inline base::Error SendTimeout() {
  return base::Error(base::ErrorKind::kTimeout, "write: i/o timeout");
}

class ConnIo {
 public:
  virtual ~ConnIo() = default;

  // Sends all of bufs. The peer must take some of them within the write
  // timeout, each time. more: further bytes follow at once (MSG_MORE), so
  // the kernel may hold these back to fill a segment. A failure ("write:
  // broken pipe", "write: connection reset by peer", "write: i/o timeout",
  // of that kind) breaks the connection.
  virtual Awaitable<base::Error> Send(
      std::span<const boost::asio::const_buffer> bufs, bool more = false) = 0;
  // Waits until the socket takes bytes again, within the write timeout and
  // the least pace; a failure breaks the connection.
  virtual Awaitable<base::Error> AwaitWritable() = 0;
  // The socket took n bytes sent other than through Send (sendfile).
  virtual void Took(size_t n) = 0;
  // The socket, for sendfile and splice; only while CanSendFile.
  virtual int Socket() = 0;
  // Whether bytes may go to the socket without passing through the
  // engine: not over TLS, which must encrypt them first.
  virtual bool CanSendFile() const = 0;
  // Whether the connection speaks TLS.
  virtual bool Secure() const = 0;
  // Why nothing more can be sent on the connection; no error while it can.
  // Every Send fails with this error once it is set.
  virtual const base::Error& Broken() const = 0;
  // Nothing more is to be sent: what went out breaks the framing.
  virtual void Break(base::Error why) = 0;

  // Reads into out what has arrived; when nothing has and wait is set,
  // waits for the first bytes within the body timeout. Returns the bytes
  // read, 0 when nothing had arrived and wait was not set. Fails with
  // "unexpected EOF" (kEof) when the peer has closed, "i/o timeout"
  // (kTimeout), or the system's error.
  virtual Awaitable<base::Result<size_t>> Receive(std::span<char> out,
                                                  bool wait) = 0;
  // Reads more into the connection's input buffer, within the body timeout;
  // fails as Receive does, or with kBusy when the memory budget refuses
  // the room.
  virtual Awaitable<base::Error> Fill() = 0;
  // Waits until bytes can be read, within the body timeout; fails as
  // Receive does.
  virtual Awaitable<base::Error> AwaitReadable() = 0;
  // The body has been read to its end.
  virtual void BodyEnded() = 0;

  // The connection closes once this answer is out.
  virtual void CloseAfter() = 0;
  virtual bool ClosingAfter() const = 0;
  // Whether the server is shutting down: every answer then closes its
  // connection.
  virtual bool ShuttingDown() const = 0;
  // Whether any byte of the answer has gone out.
  virtual bool AnswerStarted() const = 0;
  // Whether the request's body has been read to its end (or it has none),
  // so that nothing about the connection's future waits on it.
  virtual bool RequestRead() const = 0;
};

}  // namespace scribbet::http::internal
