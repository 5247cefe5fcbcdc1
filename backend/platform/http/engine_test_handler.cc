#include "backend/platform/http/engine_test_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace scribbet::http::testing {

namespace asio = boost::asio;

namespace {

Awaitable<> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Thrown from a frame of its own, which the failure's report must show.
__attribute__((noinline)) void ThrowFromDeepInTheHandler() {
  throw std::runtime_error("boom");
}

std::vector<std::string> Split(const std::string& q) {
  std::vector<std::string> a;
  for (size_t i = 0; i <= q.size();) {
    size_t j = std::min(q.find(',', i), q.size());
    a.push_back(q.substr(i, j - i));
    i = j + 1;
  }
  return a;
}

Awaitable<> Serve(Events& events, ResponseWriter& w, Request& r) {
  const std::string& p = r.path;
  if (p == "/hello") {
    w.Header().Set("Content-Type", "text/plain");
    co_await w.Write("hello");
  } else if (p.starts_with("/size/")) {
    // /size/N writes N bytes in one Write; ?n=K splits them into K writes.
    size_t n = std::stoul(p.substr(6));
    size_t parts = r.hasQuery ? std::stoul(r.rawQuery.substr(2)) : 1;
    std::string body(n, 'x');
    for (size_t i = 0; i < parts; ++i) {
      size_t a = n * i / parts, b = n * (i + 1) / parts;
      co_await w.Write(std::string_view(body).substr(a, b - a));
    }
    events.answered.Add();
  } else if (p.starts_with("/status/")) {
    w.WriteHeader(std::stoi(p.substr(8)));
  } else if (p == "/declared") {
    w.Header().Set("Content-Length", "3000");
    co_await w.Write(std::string(3000, 'd'));
  } else if (p == "/short") {
    w.Header().Set("Content-Length", "10");
    co_await w.Write("abc");
  } else if (p == "/echo") {
    // ?ms: waits that long before it reads the body.
    if (r.hasQuery) co_await Sleep(std::chrono::milliseconds(std::stoi(r.rawQuery)));
    auto body = co_await ReadAll(*r.body, 1 << 24);
    if (!body.Ok()) events.bodyErrors.Add(body.Err());
    std::string out = "len=" + Num(r.body->Length()) + " ";
    out += body.Ok() ? "body=" + *body : "err=" + body.Err().Message();
    co_await w.Write(out);
  } else if (p == "/kind") {
    // Reads the body and tells the kind of its failure.
    auto body = co_await ReadAll(*r.body, 1 << 24);
    std::string out = body.Ok()
                          ? "ok"
                          : "kind=" + Num(static_cast<int>(body.Err().Kind())) +
                                " err=" + body.Err().Message();
    co_await w.Write(out);
  } else if (p == "/wait") {
    // Waits for the body with no buffer, then reads it.
    base::Error waited = co_await r.body->Wait();
    auto body = co_await ReadAll(*r.body, 1 << 20);
    // Built first: GCC 12 mishandles temporaries of a conditional inside a
    // co_await expression.
    std::string out = "waited=";
    out += waited ? waited.Message() : "ok";
    out += body.Ok() ? " body=" + *body : " err=" + body.Err().Message();
    co_await w.Write(out);
  } else if (p == "/first") {
    // Reads one piece of the body and answers with it.
    char buf[8];
    ReadResult rr = co_await r.body->Read(std::span<char>(buf, sizeof buf));
    co_await w.Write(std::string(buf, rr.n));
  } else if (p == "/throw") {
    ThrowFromDeepInTheHandler();
  } else if (p == "/slow") {
    co_await Sleep(std::chrono::milliseconds(std::stoi(r.rawQuery)));
    co_await w.Write("slept");
  } else if (p == "/hold") {
    // Waits, until the test releases the hold, on a timer that never fires
    // by itself; the release cancels it on this handler's own thread.
    asio::steady_timer t(co_await asio::this_coro::executor,
                         asio::steady_timer::time_point::max());
    if (events.hold.Park(
            [&t] { asio::post(t.get_executor(), [&t] { t.cancel(); }); })) {
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await w.Write("held");
  } else if (p == "/file") {
    // ?name,offset,count[,cl]: sends that slice of a file, with or without
    // Content-Length set first.
    std::vector<std::string> a = Split(r.rawQuery);
    int fd = ::open(a[0].c_str(), O_RDONLY | O_CLOEXEC);
    if (a.size() > 3) w.Header().Set("Content-Length", a[3]);
    base::Error err =
        co_await w.SendFile(fd, std::stoll(a[1]), std::stoll(a[2]));
    ::close(fd);
    if (err) {
      events.sendErrors.Add(err);
      events.sendFileErrors.Add();
    }
  } else if (p == "/snapshot") {
    // ?name,cl,delay-ms: sends a snapshot of the whole file, its length set
    // first when cl is 1, after waiting that long. X-Pipe is the inode of
    // the pipe it was taken into (a new pipe has a new one). Made as a handler makes one, without a source.
    std::vector<std::string> a = Split(r.rawQuery);
    int fd = ::open(a[0].c_str(), O_RDONLY | O_CLOEXEC);
    FileSnapshot snap;
    bool taken = snap.Take(fd, FileSnapshot::kMaxBytes);
    ::close(fd);
    if (!taken) {
      w.WriteHeader(507);
      co_return;
    }
    if (a[1] == "1") w.Header().Set("Content-Length", Num(snap.Size()));
    struct stat pipeStat {};
    ::fstat(snap.Fd(), &pipeStat);
    w.Header().Set("X-Pipe", Num(static_cast<int64_t>(pipeStat.st_ino)));
    co_await Sleep(std::chrono::milliseconds(std::stoi(a[2])));
    if (base::Error err = co_await w.SendSnapshot(snap)) {
      events.sendErrors.Add(err);
      events.sendFileErrors.Add();
    }
  } else if (p == "/stream") {
    // ?n: writes n pieces of 64 KiB, each once the last went to the socket.
    const std::string piece(64 * 1024, 's');
    int n = std::stoi(r.rawQuery);
    for (int i = 0; i < n; ++i) {
      if (base::Error err = co_await w.Write(piece)) {
        events.sendErrors.Add(err);
        break;
      }
      events.streamed.Add();
    }
  } else if (p == "/gone") {
    // ?ms: reads the body, then waits that long for its client to leave.
    auto body = co_await ReadAll(*r.body, 1 << 20);
    std::stop_token gone = r.ClientGone();
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(std::stoi(r.rawQuery));
    while (!gone.stop_requested() && std::chrono::steady_clock::now() < until) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (gone.stop_requested()) {
      events.left.Add();
    } else {
      events.stayed.Add();
      std::string out =
          "stayed " + Num(static_cast<int64_t>(body.Ok() ? body->size() : 0));
      co_await w.Write(out);
    }
  } else if (p == "/tls") {
    co_await w.Write(r.tls ? "tls=1" : "tls=0");
  } else if (p == "/fields") {
    // Fields a handler should not be able to smuggle into the head.
    w.Header().Set("X-A", "a\r\nX-Evil: 1");
    w.Header().Set("Bad Name", "b");
    w.Header().Set("Transfer-Encoding", "gzip");
    w.WriteHeader(200);
    w.Header().Set("X-Late", "too late");
    co_await w.Write("ok");
  } else if (p == "/close") {
    w.Header().Set("Connection", "close");
    co_await w.Write("bye");
  } else {
    // Anything else describes the request.
    std::string out = "method=" + r.method + " path=" + r.path +
                      " raw=" + r.rawPath + " query=" + r.rawQuery +
                      " has=" + (r.hasQuery ? "1" : "0") +
                      " scheme=" + r.scheme + " host=" + r.host;
    co_await w.Write(out);
  }
}

}  // namespace

std::unique_ptr<Handler> MakeTestHandler(Events& events) {
  return std::make_unique<HandlerFunc>(
      [&events](ResponseWriter& w, Request& r) { return Serve(events, w, r); });
}

}  // namespace scribbet::http::testing
