#pragma once

// One connection's TLS, over its non-blocking socket: each call does what
// it can without waiting and says what it would wait for, so that the
// connection waits on the socket under its own deadlines.

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct ssl_st;

namespace scribbet::http::internal {

class TlsSession {
 public:
  enum class Wait : uint8_t { kNothing, kRead, kWrite };
  struct Step {
    size_t n = 0;  // bytes read, or taken from the caller's buffers
    Wait wait = Wait::kNothing;  // what it waits for, when it stopped short
    bool end = false;            // the peer has closed
    int err = 0;  // the errno of a failure, EPROTO for TLS's own
  };

  // Takes ssl, already on the socket.
  explicit TlsSession(ssl_st* ssl) : ssl_(ssl) {}
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Goes on with the handshake; done when it returns no wait, no error.
  Step Handshake();
  Step Read(std::span<char> out);
  // Takes bytes of bufs, from their start, in records of up to 16 KiB
  // (small pieces share one). Taken bytes may wait in the session for the
  // socket: a send is done once all are taken and Flushed.
  Step Write(std::span<const boost::asio::const_buffer> bufs);
  bool Flushed() const { return sent_ == stage_.size(); }
  // Bytes read off the socket and not yet given out: a wait on the socket
  // would not see them.
  bool HasPending() const;
  // Tells the peer nothing more comes (close_notify), if the socket takes
  // it at once.
  void Shutdown();
  // Gives the staging buffer back while nothing waits in it.
  void Release();

 private:
  Step failed(int rc);

  ssl_st* ssl_;
  std::string stage_;  // plaintext being written
  size_t sent_ = 0;    // of stage_
};

}  // namespace scribbet::http::internal
