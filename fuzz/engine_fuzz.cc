// The HTTP engine end to end: arbitrary bytes are sent on a fresh loopback
// connection to an in-process server (its write side then closed), and
// whatever comes back must be a clean sequence of answers: each with a
// status line and fields, framed by Content-Length or chunked, Date on all
// but the engine's own 400 and 431 (which carry exactly Content-Type and
// "Connection: close" and end the connection), nothing after an answer that
// closes, a body only where a body may be, and the connection closed soon
// after the client's end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "backend/platform/http/http.h"
#include "backend/platform/http/server.h"
#include "fuzz/check.h"

namespace http = scribbet::http;
using namespace std::chrono_literals;

namespace {

// Reads the body and echoes the method, so that answers to HEAD are known.
http::Awaitable<> Echo(http::ResponseWriter& w, http::Request& r) {
  auto body = co_await http::ReadAll(*r.body, 1 << 20);
  std::string text =
      body.Ok() ? "read " + std::to_string(body.Value().size()) : "failed";
  w.Header().Set("X-Method", r.method);
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(body.Ok() ? 200 : 400);
  co_await w.Write(text);
}

int ServerPort() {
  static int port = [] {
    static http::HandlerFunc handler(Echo);
    http::Options opts;
    opts.headerTimeout = 2s;
    opts.bodyTimeout = 2s;
    opts.idleTimeout = 2s;
    opts.maxHeaderBytes = 4096;  // small, so that the 431 is in reach
    opts.threads = 1;
    // Never destroyed: its thread serves until the process ends.
    auto* server = new http::Server("127.0.0.1:0", handler, opts);
    FUZZ_CHECK(!server->Listen());
    std::thread([server] { (void)server->Serve(); }).detach();
    return server->Port();
  }();
  return port;
}

// Sends in and reads until the server closes; closed stays false when it
// does not close within the limit.
struct Exchanged {
  bool closed = false;  // the server closed in time
  std::string out;
};

// libFuzzer checks -timeout with SIGALRM, which may land on this thread: a
// call it interrupts (EINTR) is made again, never taken for the server's
// silence or its close.
Exchanged Exchange(std::string_view in) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  // Thousands of connections a second leave the server's side of each in
  // TIME_WAIT; spread the clients over loopback addresses so that no new
  // connection reuses the four-tuple of one that just closed.
  static unsigned next = 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + next++ % 250);
  FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(ServerPort()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Interrupted by that signal: the handshake goes on; wait for its end.
    FUZZ_CHECK(errno == EINTR);
    pollfd p{fd, POLLOUT, 0};
    int r;
    while ((r = poll(&p, 1, 6000)) < 0) FUZZ_CHECK(errno == EINTR);
    int err = -1;
    socklen_t len = sizeof err;
    FUZZ_CHECK(r == 1 &&
               getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
               err == 0);
  }
  Exchanged ex;
  char buf[16384];
  size_t sent = 0;
  bool writeOpen = true;
  auto deadline = std::chrono::steady_clock::now() + 6s;
  for (;;) {
    if (writeOpen && sent == in.size()) {
      shutdown(fd, SHUT_WR);
      writeOpen = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writeOpen ? POLLOUT : 0)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int ready =
        left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    FUZZ_CHECK(ready >= 0);
    if (ready == 0) {  // the deadline passed
      close(fd);
      return ex;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = send(fd, in.data() + sent, in.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      // Failing for another reason than the signal or a full buffer: the
      // server closed, so it has answered.
      if (n < 0 && errno != EINTR && errno != EAGAIN) writeOpen = false;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // closed or reset: the end of the answers
      ex.out.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  ex.closed = true;
  return ex;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Checks one answer at the start of s and returns its length; close is set
// when the connection must end after it.
size_t CheckAnswer(std::string_view s, bool& close) {
  size_t headEnd = s.find("\r\n\r\n");
  FUZZ_CHECK(headEnd != std::string_view::npos);
  std::string_view head = s.substr(0, headEnd + 2);
  FUZZ_CHECK(head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 "));
  FUZZ_CHECK(head.size() >= 13 && (head[12] == ' ' || head[12] == '\r'));
  int status = std::atoi(std::string(head.substr(9, 3)).c_str());
  FUZZ_CHECK(status >= 100 && status <= 599);

  std::optional<int64_t> length;
  bool chunked = false, date = false, headReq = false;
  size_t fields = 0;
  std::string contentType, connection;
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    size_t colon = line.find(':');
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    std::string name = Lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    for (char c : value) FUZZ_CHECK(c != '\r' && c != '\n');
    ++fields;
    if (name == "content-length")
      length = std::strtoll(std::string(value).c_str(), nullptr, 10);
    if (name == "transfer-encoding") chunked = Lower(value) == "chunked";
    if (name == "date") date = true;
    if (name == "x-method") headReq = value == "HEAD";
    if (name == "content-type") contentType = value;
    if (name == "connection") connection = Lower(value);
  }
  if (connection == "close") close = true;
  size_t at = headEnd + 4;

  if (status == 100) return at;  // an interim answer; the real one follows
  bool ownAnswer = (status == 400 || status == 431) && !length && !chunked;
  if (ownAnswer) {
    // The engine's own refusal: two fields, then its text until the close.
    FUZZ_CHECK(fields == 2 && contentType == "text/plain; charset=utf-8" &&
               connection == "close");
    close = true;
    return s.size();
  }
  FUZZ_CHECK(date);
  FUZZ_CHECK(!(length && chunked));
  if (status == 417 && !length && !chunked) {
    // The engine's own refusal of an Expect carries no X-Method: unframed,
    // it answers HEAD, and it ends the connection.
    FUZZ_CHECK(connection == "close");
    headReq = true;
  }
  if (headReq || status == 204 || status == 304) {
    FUZZ_CHECK(!chunked);
    return at;
  }
  if (chunked) {
    for (;;) {
      size_t eol = s.find("\r\n", at);
      FUZZ_CHECK(eol != std::string_view::npos);
      size_t n = std::strtoul(std::string(s.substr(at, eol - at)).c_str(),
                              nullptr, 16);
      at = eol + 2;
      if (n == 0) {
        FUZZ_CHECK(s.substr(at, 2) == "\r\n");
        return at + 2;
      }
      FUZZ_CHECK(at + n + 2 <= s.size() && s.substr(at + n, 2) == "\r\n");
      at += n + 2;
    }
  }
  FUZZ_CHECK(length.has_value());  // every other answer is framed
  FUZZ_CHECK(*length >= 0 && at + static_cast<size_t>(*length) <= s.size());
  return at + static_cast<size_t>(*length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16 * 1024) return 0;
  auto ex = Exchange(scribbet::fuzz::AsText(data, size));
  // The client has finished sending: the server must not keep the
  // connection open beyond its own timeouts.
  if (!ex.closed) {
    std::fprintf(stderr,
                 "no close after the client's end; received so far:\n%s\n",
                 ex.out.c_str());
  }
  FUZZ_CHECK(ex.closed);
  // For looking into a saved input: ENGINE_FUZZ_ECHO=1 prints the answers.
  static const bool echo = std::getenv("ENGINE_FUZZ_ECHO") != nullptr;
  if (echo) std::fprintf(stderr, "received:\n%s\n", ex.out.c_str());
  std::string_view rest = ex.out;
  bool close = false;
  while (!rest.empty()) {
    FUZZ_CHECK(!close);  // nothing after an answer that closes
    rest.remove_prefix(CheckAnswer(rest, close));
  }
  return 0;
}
