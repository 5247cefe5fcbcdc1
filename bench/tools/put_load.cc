// put_load: many uploads at once against one server, from one thread.
//
//   put_load --port N [--path /api/put-%d.md] [--size BYTES] [--conns C]
//            [--requests R] [--chunked] [--chunk BYTES] [--host NAME]
//
// Opens C connections and sends R requests in all (PUT, body of BYTES bytes
// with Content-Length, or chunked in pieces of --chunk bytes), one at a time
// on each connection, the next on the same connection while the server
// keeps it. %d in the path is the request's number. Bodies come from one
// shared buffer, so the client holds no body per connection. A server that
// answers before the body is in (a 503) is read at once and the rest of the
// body is not sent. Prints one line:
//   RESULT requests=R s200=.. s503=.. other=.. errors=.. seconds=..
//          p50_ms=.. p99_ms=.. max_ms=..

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  int port = 0;
  std::string path = "/api/put-%d.md";
  size_t size = 32 << 20;
  int conns = 1;
  int requests = -1;
  bool chunked = false;
  size_t chunk = 256 * 1024;
  std::string host = "127.0.0.1";
};

constexpr size_t kPattern = 1 << 20;  // the shared body bytes
std::string gPattern;

enum class Phase { kConnecting, kSending, kReading, kDone };

struct Client {
  int fd = -1;
  Phase phase = Phase::kDone;
  std::string out;  // head or chunk framing to send before body bytes
  size_t outAt = 0;
  size_t bodySent = 0;   // body bytes sent
  size_t chunkLeft = 0;  // of the current chunk
  bool lastChunkSent = false;
  std::string in;  // response bytes
  int number = 0;  // of the request under way
  Clock::time_point began;
};

Args gArgs;
int gEpoll = -1;
int gStarted = 0, gFinished = 0;
int gS200 = 0, gS503 = 0, gOther = 0, gErrors = 0;
std::vector<double> gLatencies;

void Watch(Client& c, uint32_t events, bool add) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &c;
  epoll_ctl(gEpoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev);
}

void Close(Client& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
}

bool Connect(Client& c) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return false;
  int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(gArgs.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno != EINPROGRESS) {
    Close(c);
    return false;
  }
  c.phase = Phase::kConnecting;
  Watch(c, EPOLLOUT | EPOLLIN, true);
  return true;
}

void Begin(Client& c) {
  char path[512];
  std::snprintf(path, sizeof path, gArgs.path.c_str(), c.number);
  c.out =
      "PUT " + std::string(path) + " HTTP/1.1\r\nHost: " + gArgs.host + "\r\n";
  if (gArgs.chunked) {
    c.out += "Transfer-Encoding: chunked\r\n\r\n";
  } else {
    c.out += "Content-Length: " + std::to_string(gArgs.size) + "\r\n\r\n";
  }
  c.outAt = 0;
  c.bodySent = 0;
  c.chunkLeft = 0;
  c.lastChunkSent = false;
  c.in.clear();
  c.began = Clock::now();
  c.phase = Phase::kSending;
}

void Finish(Client& c, int status) {
  ++gFinished;
  if (status == 200 || status == 201 || status == 204) {
    ++gS200;
  } else if (status == 503) {
    ++gS503;
  } else if (status == 0) {
    ++gErrors;
  } else {
    ++gOther;
  }
  gLatencies.push_back(
      std::chrono::duration<double, std::milli>(Clock::now() - c.began)
          .count());
}

// Starts the next request on c: on its connection while keep, else on a
// new one; or ends c when every request has been started.
void Next(Client& c, bool keep) {
  if (gStarted >= gArgs.requests) {
    Close(c);
    c.phase = Phase::kDone;
    return;
  }
  c.number = gStarted++;
  if (keep && c.fd >= 0) {
    Begin(c);
    Watch(c, EPOLLOUT | EPOLLIN, false);
    return;
  }
  Close(c);
  if (!Connect(c)) {
    c.began = Clock::now();
    Finish(c, 0);
    c.phase = Phase::kDone;
  }
}

// The status of a complete response in c.in, 0 while incomplete; sets
// *close when the server closes after it.
int Complete(Client& c, bool* close) {
  size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::string head = c.in.substr(0, end + 2);
  for (char& ch : head) ch = static_cast<char>(std::tolower(ch));
  size_t length = 0;
  if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos)
    length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  if (c.in.size() < end + 4 + length) return 0;
  *close = head.find("\r\nconnection: close") != std::string::npos;
  return std::atoi(c.in.c_str() + 9);
}

void OnReadable(Client& c) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Closed: whatever arrived is the answer.
    bool close = true;
    Finish(c, Complete(c, &close));
    Next(c, false);
    return;
  }
  bool close = false;
  if (int status = Complete(c, &close)) {
    Finish(c, status);
    // An answer before the whole body went leaves the connection unusable.
    bool whole = c.phase == Phase::kReading;
    Next(c, whole && !close);
  }
}

void OnWritable(Client& c) {
  while (c.phase == Phase::kSending) {
    if (c.outAt < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt,
                         MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        c.phase = Phase::kReading;  // the answer, if any, says why
        break;
      }
      c.outAt += static_cast<size_t>(n);
      continue;
    }
    size_t left = gArgs.size - c.bodySent;
    if (gArgs.chunked && c.chunkLeft == 0) {
      if (left == 0) {
        if (c.lastChunkSent) {
          c.phase = Phase::kReading;
          break;
        }
        c.out = (c.bodySent > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n");
        c.outAt = 0;
        c.lastChunkSent = true;
        continue;
      }
      c.chunkLeft = std::min(gArgs.chunk, left);
      char size[32];
      std::snprintf(size, sizeof size, "%s%zx\r\n",
                    c.bodySent > 0 ? "\r\n" : "", c.chunkLeft);
      c.out = size;
      c.outAt = 0;
      continue;
    }
    if (left == 0) {
      c.phase = Phase::kReading;
      break;
    }
    size_t want = gArgs.chunked ? c.chunkLeft : left;
    size_t at = c.bodySent % kPattern;
    want = std::min(want, kPattern - at);
    ssize_t n = ::send(c.fd, gPattern.data() + at, want, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      c.phase = Phase::kReading;
      break;
    }
    c.bodySent += static_cast<size_t>(n);
    if (gArgs.chunked) c.chunkLeft -= static_cast<size_t>(n);
  }
  if (c.phase == Phase::kReading) Watch(c, EPOLLIN, false);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : ""; };
    if (a == "--port")
      gArgs.port = std::atoi(next().c_str());
    else if (a == "--path")
      gArgs.path = next();
    else if (a == "--size")
      gArgs.size = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--conns")
      gArgs.conns = std::atoi(next().c_str());
    else if (a == "--requests")
      gArgs.requests = std::atoi(next().c_str());
    else if (a == "--chunked")
      gArgs.chunked = true;
    else if (a == "--chunk")
      gArgs.chunk = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--host")
      gArgs.host = next();
    else {
      std::fprintf(stderr, "put_load: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (gArgs.port <= 0 || gArgs.conns <= 0 || gArgs.chunk == 0) {
    std::fprintf(stderr, "put_load: --port N is needed\n");
    return 2;
  }
  if (gArgs.requests < 0) gArgs.requests = gArgs.conns;
  gPattern.resize(kPattern);
  for (size_t i = 0; i < kPattern; ++i) {
    gPattern[i] = static_cast<char>('a' + i % 23);
    if (i % 64 == 63) gPattern[i] = '\n';
  }
  gEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients(static_cast<size_t>(gArgs.conns));
  auto t0 = Clock::now();
  for (Client& c : clients) Next(c, false);
  std::vector<epoll_event> events(1024);
  // Bounded: no run lasts longer than ten minutes.
  auto stopAt = t0 + std::chrono::minutes(10);
  while (gFinished < gArgs.requests && Clock::now() < stopAt) {
    int n = ::epoll_wait(gEpoll, events.data(), static_cast<int>(events.size()),
                         1000);
    for (int i = 0; i < n; ++i) {
      Client& c = *static_cast<Client*>(events[i].data.ptr);
      if (c.fd < 0) continue;
      if (c.phase == Phase::kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          Finish(c, 0);
          Next(c, false);
          continue;
        }
        Begin(c);
      }
      if ((events[i].events & EPOLLIN) && c.fd >= 0) OnReadable(c);
      if ((events[i].events & EPOLLOUT) && c.fd >= 0 &&
          c.phase == Phase::kSending) {
        OnWritable(c);
      }
      if ((events[i].events & (EPOLLERR | EPOLLHUP)) && c.fd >= 0 &&
          !(events[i].events & EPOLLIN)) {
        Finish(c, 0);
        Next(c, false);
      }
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(gLatencies.begin(), gLatencies.end());
  auto pct = [](double p) {
    if (gLatencies.empty()) return 0.0;
    size_t i = std::min(gLatencies.size() - 1,
                        static_cast<size_t>(p * gLatencies.size()));
    return gLatencies[i];
  };
  int unanswered = gArgs.requests - gFinished;
  std::printf(
      "RESULT requests=%d s200=%d s503=%d other=%d errors=%d seconds=%.3f "
      "p50_ms=%.1f p99_ms=%.1f max_ms=%.1f\n",
      gArgs.requests, gS200, gS503, gOther, gErrors + unanswered, secs,
      pct(0.5), pct(0.99), gLatencies.empty() ? 0.0 : gLatencies.back());
  return 0;
}
