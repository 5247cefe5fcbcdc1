// slow_load: a slow client that keeps its number up: uploads whose bodies
// trickle and heads that never end, each sending one byte every few
// seconds, from one source address; a connection the server ends is opened
// again at once, as a determined attacker would.
//
//   slow_load --port P [--host 127.0.0.1] [--from 127.0.0.5]
//             [--sources 1] [--uploads 1000] [--heads 1000]
//             [--every SECONDS] [--seconds 30]
//
// --sources N spreads the connections over N addresses counted up from
// --from (127.0.0.5, 127.0.0.6, ...), as many clients acting together
// would, so that no per-address share alone stops them.
//
// Prints "ready" once all are open, and at the end one line per kind with
// how many were opened and how the server ended them: "408", "503", other
// statuses, "closed" (no answer).

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/tools/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }

struct Args {
  std::string host = "127.0.0.1";
  std::string from = "127.0.0.5";
  int port = 0;
  int sources = 1;
  int uploads = 1000;
  int heads = 1000;
  double every = 5;
  double seconds = 30;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "slow_load: %s\nusage: slow_load --port P [--host H] [--from A] "
               "[--sources N] [--uploads N] [--heads N] [--every S] "
               "[--seconds S]\n",
               why);
  std::exit(2);
}

Args ParseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage("missing value");
      return argv[++i];
    };
    if (arg == "--host") {
      a.host = value();
    } else if (arg == "--from") {
      a.from = value();
    } else if (arg == "--port") {
      a.port = std::atoi(value());
    } else if (arg == "--sources") {
      a.sources = std::atoi(value());
    } else if (arg == "--uploads") {
      a.uploads = std::atoi(value());
    } else if (arg == "--heads") {
      a.heads = std::atoi(value());
    } else if (arg == "--every") {
      a.every = std::atof(value());
    } else if (arg == "--seconds") {
      a.seconds = std::atof(value());
    } else {
      Usage("unknown argument");
    }
  }
  if (a.port <= 0) Usage("--port is required");
  if (a.sources < 1 || a.sources > 200) Usage("--sources takes 1 to 200");
  return a;
}

struct Slow {
  int fd = -1;
  bool upload = false;
  Clock::time_point next;
  std::string got;  // what the server answered
};

// The n-th connection's source: --from plus n modulo --sources.
std::string SourceOf(const Args& a, int n) {
  in_addr base{};
  ::inet_pton(AF_INET, a.from.c_str(), &base);
  in_addr src{};
  src.s_addr = htonl(ntohl(base.s_addr) + static_cast<uint32_t>(n % a.sources));
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &src, text, sizeof text);
  return text;
}

bool Start(Slow& s, const Args& a, int n) {
  s.fd = ConnectFrom(SourceOf(a, n), a.host, a.port);
  if (s.fd < 0) return false;
  std::string head =
      s.upload ? "PUT /api/slow-" + std::to_string(n) +
                     ".md HTTP/1.1\r\nHost: x\r\nContent-Length: 30000000\r\n"
                     "\r\n"
               : "GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: slow\r\nX-Slow: ";
  s.got.clear();
  s.next = Clock::now() +
           std::chrono::milliseconds(static_cast<int>(a.every * 1000 * (n % 97) / 97));
  return ::send(s.fd, head.data(), head.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(head.size());
}

// How the server ended a connection: its status, or "closed".
std::string Ending(const std::string& got) {
  if (got.size() >= 12 && got.starts_with("HTTP/1.")) return got.substr(9, 3);
  return "closed";
}

}  // namespace

int main(int argc, char** argv) {
  Args a = ParseArgs(argc, argv);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<Slow> all(static_cast<size_t>(a.uploads + a.heads));
  std::map<std::string, long> ended[2];
  long opened[2] = {0, 0};
  for (size_t i = 0; i < all.size(); ++i) {
    all[i].upload = static_cast<int>(i) < a.uploads;
    if (!Start(all[i], a, static_cast<int>(i))) {
      std::fprintf(stderr, "slow_load: could not open connection %zu: %s\n", i,
                   std::strerror(errno));
      return 1;
    }
    ++opened[all[i].upload];
  }
  std::printf("ready %zu\n", all.size());
  std::fflush(stdout);
  const auto end = Clock::now() + std::chrono::milliseconds(
                                      static_cast<int>(a.seconds * 1000));
  std::vector<pollfd> fds(all.size());
  while (!stopRequested && Clock::now() < end) {
    for (size_t i = 0; i < all.size(); ++i) fds[i] = {all[i].fd, POLLIN, 0};
    ::poll(fds.data(), fds.size(), 50);
    auto now = Clock::now();
    for (size_t i = 0; i < all.size(); ++i) {
      Slow& s = all[i];
      bool over = false;
      if (fds[i].revents != 0) {
        char buf[4096];
        ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) s.got.append(buf, static_cast<size_t>(n));
        over = n <= 0 && errno != EAGAIN;
        if (n == 0) over = true;
      }
      if (!over && now >= s.next) {
        over = ::send(s.fd, "x", 1, MSG_NOSIGNAL) != 1;
        s.next = now + std::chrono::milliseconds(static_cast<int>(a.every * 1000));
      }
      if (over) {
        ++ended[s.upload][Ending(s.got)];
        ::close(s.fd);
        if (Start(s, a, static_cast<int>(i))) ++opened[s.upload];
      }
    }
  }
  for (int k = 1; k >= 0; --k) {
    std::printf("%s opened %ld", k ? "uploads" : "heads", opened[k]);
    for (const auto& [how, n] : ended[k]) std::printf(" %s %ld", how.c_str(), n);
    std::printf("\n");
  }
  return 0;
}
