// probe: what an ordinary client meets: every few milliseconds one request
// of each kind given, each on a connection of its own, timed from the
// connect to the end of its answer.
//
//   probe --port P [--host 127.0.0.1] [--from 127.0.0.1] [--seconds 10]
//         [--pause-ms 20] [--get PATH] [--put PATH] [--put-1m PATH]
//         [--list PATH]
//
// --put sends 2 KiB, --put-1m 1 MiB: a save larger than one body buffer.
// Prints one line per kind: requests, failures (no answer, or not 2xx,
// within 10 s), and the median, 99th percentile and slowest time in ms.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/tools/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  std::string host = "127.0.0.1";
  std::string from = "127.0.0.1";
  int port = 0;
  double seconds = 10;
  int pauseMs = 20;
  std::vector<std::pair<std::string, std::string>> kinds;  // name, request
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "probe: %s\nusage: probe --port P [--host H] [--from A] "
               "[--seconds S] [--pause-ms N] [--get PATH] [--put PATH] "
               "[--list PATH]\n",
               why);
  std::exit(2);
}

Args ParseArgs(int argc, char** argv) {
  Args a;
  const std::string body(2048, 'p');
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage("missing value");
      return argv[++i];
    };
    auto get = [](const std::string& path) {
      return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    };
    auto put = [](const std::string& path, const std::string& bytes) {
      return "PUT " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
             "Content-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" +
             bytes;
    };
    if (arg == "--host") {
      a.host = value();
    } else if (arg == "--from") {
      a.from = value();
    } else if (arg == "--port") {
      a.port = std::atoi(value());
    } else if (arg == "--seconds") {
      a.seconds = std::atof(value());
    } else if (arg == "--pause-ms") {
      a.pauseMs = std::atoi(value());
    } else if (arg == "--get") {
      a.kinds.emplace_back("get", get(value()));
    } else if (arg == "--list") {
      a.kinds.emplace_back("list", get(value()));
    } else if (arg == "--put") {
      a.kinds.emplace_back("put", put(value(), body));
    } else if (arg == "--put-1m") {
      a.kinds.emplace_back("put1m", put(value(), std::string(1 << 20, 'q')));
    } else {
      Usage("unknown argument");
    }
  }
  if (a.port <= 0 || a.kinds.empty()) Usage("--port and a kind are required");
  return a;
}

// One request on a fresh connection: its status, 0 when none came.
int Once(const Args& a, const std::string& request) {
  int fd = ConnectFrom(a.from, a.host, a.port);
  if (fd < 0) return 0;
  int status = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    std::string got;
    auto end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (got.size() >= 12 && got.starts_with("HTTP/1."))
          status = std::atoi(got.c_str() + 9);
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = ParseArgs(argc, argv);
  std::vector<std::vector<double>> ms(a.kinds.size());
  std::vector<long> failed(a.kinds.size(), 0);
  const auto end =
      Clock::now() + std::chrono::milliseconds(static_cast<int>(a.seconds * 1000));
  while (Clock::now() < end) {
    for (size_t k = 0; k < a.kinds.size(); ++k) {
      auto t0 = Clock::now();
      int status = Once(a, a.kinds[k].second);
      double took =
          std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      ms[k].push_back(took);
      if (status < 200 || status > 299) ++failed[k];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(a.pauseMs));
  }
  for (size_t k = 0; k < a.kinds.size(); ++k) {
    std::vector<double>& v = ms[k];
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
    };
    std::printf("%s n %zu failed %ld p50 %.2f p99 %.2f max %.2f\n",
                a.kinds[k].first.c_str(), v.size(), failed[k], at(0.5),
                at(0.99), v.empty() ? 0.0 : v.back());
  }
  return 0;
}
