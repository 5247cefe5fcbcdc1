// hold_conns: opens N keep-alive connections to a server, sends one request on
// each and reads its answer, then holds them all idle so that the server's
// memory per idle connection can be measured from outside.
//
//   hold_conns --port P [--host 127.0.0.1] [--count 1000] [--path /]
//              [--no-request] [--hold SECONDS]
//
// Prints "ready N" once N connections are open (and answered), then holds
// them until SIGTERM/SIGINT or --hold seconds (default 60) pass, and prints
// "open N" with the number the server had not closed by then. Exit status 0
// when every connection was opened and answered, 1 otherwise.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void OnSignal(int) { stopRequested = 1; }

struct Args {
  std::string host = "127.0.0.1";
  int port = 0;
  int count = 1000;
  std::string path = "/";
  bool sendRequest = true;
  int holdSeconds = 60;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "hold_conns: %s\nusage: hold_conns --port P [--host H] "
               "[--count N] [--path /x] [--no-request] [--hold SECONDS]\n",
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
    } else if (arg == "--port") {
      a.port = std::atoi(value());
    } else if (arg == "--count") {
      a.count = std::atoi(value());
    } else if (arg == "--path") {
      a.path = value();
    } else if (arg == "--hold") {
      a.holdSeconds = std::atoi(value());
    } else if (arg == "--no-request") {
      a.sendRequest = false;
    } else {
      Usage("unknown argument");
    }
  }
  if (a.port <= 0 || a.port > 65535) Usage("--port is required");
  if (a.count <= 0) Usage("--count must be positive");
  return a;
}

// Raises the soft descriptor limit so that --count connections fit.
void RaiseFdLimit(int needed) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = static_cast<rlim_t>(needed) + 64;
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur =
      rl.rlim_max == RLIM_INFINITY || rl.rlim_max > want ? want : rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

int Connect(const sockaddr_in& addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether a complete answer sits in buf: a head, then a Content-Length body,
// a chunked body ending in the last chunk, or no body at all (1xx/204/304).
bool AnswerComplete(const std::string& buf) {
  size_t headEnd = buf.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::string head = buf.substr(0, headEnd);
  for (char& c : head)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t bodyStart = headEnd + 4;
  int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  if (status == 204 || status == 304) return true;
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    return buf.find("\r\n0\r\n\r\n", headEnd) != std::string::npos ||
           buf.compare(bodyStart, 5, "0\r\n\r\n") == 0;
  }
  size_t cl = head.find("\r\ncontent-length:");
  if (cl == std::string::npos) return true;  // treat as bodiless
  size_t len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  return buf.size() >= bodyStart + len;
}

bool ReadAnswer(int fd, int timeoutMs) {
  std::string buf;
  char chunk[16384];
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!AnswerComplete(buf)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Counts connections the server has not closed: a readable socket here means
// EOF or an unexpected byte, either way no longer an idle keep-alive.
int CountOpen(const std::vector<int>& fds) {
  std::vector<pollfd> ps;
  ps.reserve(fds.size());
  for (int fd : fds) ps.push_back({fd, POLLIN | POLLRDHUP, 0});
  if (poll(ps.data(), ps.size(), 0) < 0) return -1;
  int open = 0;
  for (const auto& p : ps) open += p.revents == 0;
  return open;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = ParseArgs(argc, argv);
  RaiseFdLimit(args.count);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(args.port));
  if (inet_pton(AF_INET, args.host.c_str(), &addr.sin_addr) != 1)
    Usage("--host must be IPv4");

  std::string request = "GET " + args.path + " HTTP/1.1\r\nHost: " + args.host +
                        "\r\nUser-Agent: hold_conns\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(args.count));
  int failed = 0;
  for (int i = 0; i < args.count && !stopRequested; ++i) {
    int fd = Connect(addr);
    if (fd < 0) {
      std::fprintf(stderr, "hold_conns: connect %d: %s\n", i,
                   std::strerror(errno));
      ++failed;
      break;
    }
    if (args.sendRequest && (!SendAll(fd, request) || !ReadAnswer(fd, 10000))) {
      std::fprintf(stderr, "hold_conns: no answer on connection %d\n", i);
      close(fd);
      ++failed;
      break;
    }
    fds.push_back(fd);
  }
  std::printf("ready %zu\n", fds.size());
  std::fflush(stdout);

  auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(args.holdSeconds);
  while (!stopRequested && std::chrono::steady_clock::now() < until) {
    usleep(50 * 1000);
  }
  std::printf("open %d\n", CountOpen(fds));
  std::fflush(stdout);
  for (int fd : fds) close(fd);
  return failed == 0 ? 0 : 1;
}
