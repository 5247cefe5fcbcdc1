#include "backend/platform/http/body_reader.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace scribbet::http::internal {

namespace {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;

base::Error FramingError(const boost::system::error_code& ec) {
  return base::Error(base::ErrorKind::kInvalid, ec.message());
}

}  // namespace

void BodyReader::Reset(RequestParser& parser, int64_t length, bool done,
                       bool expectContinue, size_t headRoom) {
  parser_ = &parser;
  length_ = length;
  done_ = done;
  expectContinue_ = expectContinue;
  continueSent_ = false;
  headRoom_ = headRoom;
  err_ = {};
}

Awaitable<ReadResult> BodyReader::Read(std::span<char> buf) {
  return read(buf.data(), buf.size(), false);
}

void BodyReader::ended() {
  if (done_) return;
  done_ = true;
  io_.BodyEnded();
}

Awaitable<base::Error> BodyReader::sendContinue() {
  if (!expectContinue_ || continueSent_) co_return base::Error();
  continueSent_ = true;
  if (io_.AnswerStarted()) co_return base::Error();
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::const_buffer b(kContinue.data(), kContinue.size());
  if (base::Error e = co_await io_.Send(std::span(&b, 1))) {
    err_ = std::move(e);
    co_return err_;
  }
  co_return base::Error();
}

Awaitable<base::Error> BodyReader::Wait() {
  if (err_) co_return err_;
  if (done_) co_return base::Error();
  if (base::Error e = co_await sendContinue()) co_return e;
  if (!in_.Empty()) co_return base::Error();
  if (base::Error e = co_await io_.AwaitReadable()) {
    co_return fail(std::move(e), 0).err;
  }
  co_return base::Error();
}

Awaitable<bool> BodyReader::Discard(size_t limit) {
  size_t left = limit;
  while (!done_ && !err_ && left > 0) {
    ReadResult r = co_await read(nullptr, left, true);
    if (r.err || (r.n == 0 && !done_)) break;
    left -= std::min(left, r.n);
  }
  // The end of the body may be known only after one more look.
  if (!done_ && !err_ && parser_->is_done()) ended();
  co_return done_;
}

ReadResult BodyReader::fail(base::Error err, size_t got) {
  err_ = std::move(err);
  io_.CloseAfter();
  if (got > 0) return ReadResult{got, {}};
  return ReadResult{0, err_};
}

Awaitable<ReadResult> BodyReader::read(char* out, size_t size, bool discard) {
  if (err_) co_return ReadResult{0, err_};
  if (done_ || size == 0) co_return ReadResult{};
  if (base::Error e = co_await sendContinue()) co_return ReadResult{0, e};
  RequestParser& p = *parser_;
  size_t got = 0;
  for (;;) {
    if (p.is_done()) {
      ended();
      co_return ReadResult{got, {}};
    }
    // Bytes already received go first.
    if (!in_.Empty()) {
      if (discard) {
        p.SetDiscard(size - got);
      } else {
        p.SetSink(std::span<char>(out + got, size - got));
      }
      boost::system::error_code ec;
      std::string_view data = in_.Data();
      size_t n = p.put(asio::buffer(data.data(), data.size()), ec);
      in_.Consume(n);
      got += p.SinkUsed();
      if (ec && ec != beasthttp::error::need_more) {
        co_return fail(FramingError(ec), got);
      }
      if (p.is_done()) continue;
      if (got == size) co_return ReadResult{got, {}};
      if (!ec && n > 0) continue;  // a chunk header, or more data follows
      // What is left is a chunk-size line, or the last chunk and its
      // trailers, not yet complete: it may take what the head left.
      if (!in_.Empty() && in_.Size() >= headRoom_) {
        co_return fail(base::Error(base::ErrorKind::kTooLarge,
                                   "http: chunk line or trailers too long"),
                       got);
      }
    }
    // Then data goes straight from the socket into the caller's buffer, as
    // much as is waiting, with no copy on the way.
    if (!discard && in_.Empty() && p.AtBodyData()) {
      if (!co_await readInto(out, size, &got, got == 0)) {
        co_return fail(err_, got);
      }
      if (got == size || (got > 0 && in_.Empty())) {
        if (p.is_done()) ended();
        co_return ReadResult{got, {}};
      }
      continue;
    }
    if (got > 0) co_return ReadResult{got, {}};
    if (base::Error e = co_await io_.Fill()) co_return fail(std::move(e), 0);
  }
}

Awaitable<bool> BodyReader::readInto(char* out, size_t size, size_t* got,
                                     bool wait) {
  RequestParser& p = *parser_;
  char* at = out + *got;
  size_t room = size - *got;
  // Never past the body's end: the bytes after it belong to the next
  // request. A chunked body's end is only found by parsing.
  if (auto left = p.content_length_remaining()) {
    room = static_cast<size_t>(std::min<uint64_t>(room, *left));
  }
  in_.Release();  // nothing of the body passes through it now
  base::Result<size_t> read = co_await io_.Receive(std::span(at, room), wait);
  if (!read.Ok()) {
    err_ = read.Err();
    co_return false;
  }
  const size_t n = *read;
  if (n == 0) co_return true;  // nothing had arrived
  // Parse the bytes where they lie: data moves down over the framing.
  p.SetSink(std::span<char>(at, room));
  size_t used = 0;
  boost::system::error_code ec;
  while (used < n && !p.is_done()) {
    size_t k = p.put(asio::buffer(at + used, n - used), ec);
    used += k;
    if (ec == beasthttp::error::need_more) break;
    if (ec) {
      *got += p.SinkUsed();
      err_ = FramingError(ec);
      co_return false;
    }
    if (k == 0) break;
  }
  *got += p.SinkUsed();
  // An unfinished chunk-size line, or what follows the body, waits in the
  // input buffer for the next parse.
  if (used < n) {
    std::span<char> space = in_.Prepare(n - used);
    if (space.empty()) {
      err_ =
          base::Error(base::ErrorKind::kBusy, base::ErrnoDescription(ENOBUFS));
      co_return false;
    }
    std::memcpy(space.data(), at + used, n - used);
    in_.Commit(n - used);
  }
  co_return true;
}

}  // namespace scribbet::http::internal
