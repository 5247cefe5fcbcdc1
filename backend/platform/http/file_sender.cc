#include "backend/platform/http/file_sender.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>

namespace scribbet::http::internal {

namespace {

// The most one sendfile or splice call is asked to move.
constexpr int64_t kMostPerCall = 1 << 30;

// Blocks SIGPIPE in this thread while it lives, and takes a SIGPIPE that the
// calls made meanwhile raised. One that was pending before is left alone:
// it is not ours.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    wasBlocked_ = sigismember(&old_, SIGPIPE) == 1;
    if (wasBlocked_) wasPending_ = Pending();
  }
  ~SigpipeBlock() {
    if (!wasBlocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  // After a failed call: takes the signal it may have raised.
  void TakeRaised() {
    if (wasPending_ || !Pending()) return;
    timespec zero{};
    sigtimedwait(&pipe_, nullptr, &zero);
  }

 private:
  bool Pending() const {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
  }

  sigset_t pipe_;
  sigset_t old_;
  bool wasBlocked_ = false;
  bool wasPending_ = false;
};

// Whether a failed sendfile or splice failed on the socket's side.
bool SocketSideErrno(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN ||
         err == ETIMEDOUT;
}

}  // namespace

ReadAtResult ReadAt(int fd, char* out, size_t count, int64_t offset) {
  ReadAtResult r;
  while (r.n < count) {
    ssize_t got = ::pread(fd, out + r.n, count - r.n,
                          static_cast<off_t>(offset) + static_cast<off_t>(r.n));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      r.err = base::Error::FromErrno(errno);
      break;
    }
    if (got == 0) break;  // the file ended
    r.n += static_cast<size_t>(got);
  }
  return r;
}

namespace {

// Over a connection that must see the bytes (TLS): read into a buffer and
// sent from there, a piece at a time.
Awaitable<base::Error> CopyFd(ConnIo& io, int fd, int64_t offset,
                              int64_t count, FileSnapshot* snapshot) {
  constexpr size_t kPiece = 64 * 1024;
  std::string buf(static_cast<size_t>(std::min<int64_t>(count, kPiece)), '\0');
  int64_t left = count;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, kPiece));
    ReadAtResult r;
    if (snapshot != nullptr) {
      // The pipe holds at least what is left; a read takes what is there.
      while (r.n < want) {
        ssize_t got = ::read(fd, buf.data() + r.n, want - r.n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          r.err = base::Error::FromErrno(errno);
          break;
        }
        if (got == 0) break;
        r.n += static_cast<size_t>(got);
      }
      snapshot->Consumed(static_cast<int64_t>(r.n));
    } else {
      r = ReadAt(fd, buf.data(), want, offset + (count - left));
    }
    if (r.n > 0) {
      boost::asio::const_buffer b(buf.data(), r.n);
      if (base::Error e = co_await io.Send(
              std::span(&b, 1), static_cast<int64_t>(r.n) < left))
        co_return e;
      left -= static_cast<int64_t>(r.n);
    }
    if (r.n < want) {
      base::Error why = r.err ? r.err
                              : base::Error(base::ErrorKind::kEof,
                                            "unexpected EOF");
      io.Break(why);
      co_return why;
    }
  }
  co_return base::Error();
}

}  // namespace

Awaitable<base::Error> SendFd(ConnIo& io, int fd, int64_t offset, int64_t count,
                              FileSnapshot* snapshot) {
  if (!io.CanSendFile()) co_return co_await CopyFd(io, fd, offset, count, snapshot);
  const int sock = io.Socket();
  off_t off = static_cast<off_t>(offset);
  int64_t left = count;
  while (left > 0) {
    ssize_t r = 0;
    int err = 0;
    {
      SigpipeBlock block;
      while (left > 0) {
        size_t want = static_cast<size_t>(std::min(left, kMostPerCall));
        r = snapshot != nullptr ? ::splice(fd, nullptr, sock, nullptr, want,
                                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                                : ::sendfile(sock, fd, &off, want);
        if (r > 0) {
          left -= r;
          if (snapshot != nullptr) snapshot->Consumed(r);
          io.Took(static_cast<size_t>(r));
          continue;
        }
        err = r < 0 ? errno : 0;
        if (err != EINTR) break;
      }
      if (left > 0 && err != EAGAIN && err != EWOULDBLOCK) block.TakeRaised();
    }
    if (left == 0) break;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The socket is full: the peer must make room within the write
      // timeout, each time.
      if (base::Error e = co_await io.AwaitWritable()) co_return e;
      continue;
    }
    base::Error why;
    if (r == 0) {
      why = base::Error(base::ErrorKind::kEof, "unexpected EOF");
    } else if (SocketSideErrno(err)) {
      why = SendError(err);
    } else {
      why = base::Error::FromErrno(err);  // reading the file failed
    }
    io.Break(why);
    co_return why;
  }
  co_return base::Error();
}

}  // namespace scribbet::http::internal
