// race_writers: two writers racing on one document, each saving the way the
// editor does: read the document (GET, its ETag), then save a new version
// made on it (PUT with If-Match: that tag), over and over. Counts how many
// acknowledged saves (200) were lost: overwritten by a save that never saw
// them.
//
//   race_writers --port P[,P2] [--rounds 10000] [--path /api/race.md]
//                [--unconditional]
//
// Writer w talks to the w-th port given (both to the one when one is given:
// two instances on one folder are raced with two ports), on one kept
// connection. A round is one read and one save by each writer, the two
// starting together. Every body
// names its writer, its round and the tag it was made on; an acknowledged
// save is lost when another acknowledged save was made on the same tag (it
// replaced that version without knowing of this one), or when the document
// at the end is not the last acknowledged one. --unconditional drops the
// If-Match header, as a read-then-write editor would save, to show what the
// count looks like without it. Prints one line:
//   RESULT rounds=R saves=S acknowledged=A refused=F lost=L other=O
//          final_ok=0|1 seconds=T
// Exit status 0 when no acknowledged save was lost and every answer was 200
// or 412.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Args {
  std::vector<int> ports;
  int rounds = 10000;
  std::string path = "/api/race.md";
  bool unconditional = false;
};

bool ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    std::string_view k = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--port") {
      std::string list = next();
      size_t at = 0;
      while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        a->ports.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else if (k == "--rounds") {
      a->rounds = std::atoi(next());
    } else if (k == "--path") {
      a->path = next();
    } else if (k == "--unconditional") {
      a->unconditional = true;
    } else {
      return false;
    }
  }
  return !a->ports.empty() && a->ports[0] > 0 && a->rounds > 0;
}

struct Answer {
  int status = 0;
  std::string etag;
  std::string body;
};

// One keep-alive connection, reconnected when the server closes it.
class Client {
 public:
  explicit Client(int port) : port_(port) {}
  ~Client() { Close(); }

  std::optional<Answer> Do(const std::string& method, const std::string& path,
                           const std::string& extra, const std::string& body) {
    std::string req = method + " " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\n" + extra;
    if (method != "GET")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !Connect()) return std::nullopt;
      if (SendAll(req)) {
        if (auto a = ReadAnswer()) return a;
      }
      Close();  // a kept connection the server closed: once more, afresh
    }
    return std::nullopt;
  }

 private:
  bool Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close();
      return false;
    }
    buf_.clear();
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  bool SendAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  std::optional<Answer> ReadAnswer() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    Answer a;
    if (head.size() < 12) return std::nullopt;
    a.status = std::atoi(head.c_str() + 9);
    size_t length = 0;
    bool close = false;
    size_t at = head.find("\r\n") + 2;
    while (at < head.size()) {
      size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol - at);
      at = eol + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(c));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length")
        length = std::strtoul(value.c_str(), nullptr, 10);
      if (name == "etag") a.etag = value;
      if (name == "connection" && value == "close") close = true;
    }
    while (buf_.size() < length) {
      if (!Fill()) return std::nullopt;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    if (close) Close();
    return a;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

struct Save {
  std::string body;
  std::string base;  // the tag it was made on
  std::string tag;   // its own, as the server answered
};

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, &args)) {
    std::fprintf(stderr,
                 "usage: race_writers --port P[,P2] [--rounds N] [--path "
                 "/api/x.md] [--unconditional]\n");
    return 2;
  }
  const int ports[2] = {args.ports[0],
                        args.ports.size() > 1 ? args.ports[1] : args.ports[0]};
  {
    Client c(ports[0]);
    auto a = c.Do("PUT", args.path, "", "race start\n");
    if (!a || (a->status != 200 && a->status != 201)) {
      std::fprintf(stderr, "race_writers: the first save failed\n");
      return 2;
    }
  }

  std::mutex mu;
  std::vector<Save> acknowledged;
  long saves = 0, refused = 0, other = 0;
  // Both writers start each round together, so that their saves meet.
  std::barrier roundStart(2);
  const auto start = std::chrono::steady_clock::now();
  auto writer = [&](int w) {
    Client client(ports[w]);
    for (int round = 0; round < args.rounds; ++round) {
      roundStart.arrive_and_wait();
      auto got = client.Do("GET", args.path, "", "");
      if (!got || got->status != 200) {
        std::lock_guard lock(mu);
        ++other;
        continue;
      }
      Save s;
      s.base = got->etag;
      s.body = "writer " + std::to_string(w) + " round " +
               std::to_string(round) + " on " + s.base + "\n";
      std::string extra;
      if (!args.unconditional) extra = "If-Match: " + s.base + "\r\n";
      auto put = client.Do("PUT", args.path, extra, s.body);
      std::lock_guard lock(mu);
      ++saves;
      if (put && put->status == 200) {
        s.tag = put->etag;
        acknowledged.push_back(std::move(s));
      } else if (put && put->status == 412) {
        ++refused;
      } else {
        ++other;
      }
    }
  };
  std::thread second(writer, 1);
  writer(0);
  second.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();

  // Two acknowledged saves made on one tag: the later replaced the earlier
  // without knowing of it.
  std::map<std::string, int> onTag;
  for (const Save& s : acknowledged) ++onTag[s.base];
  long lost = 0;
  for (const auto& [tag, n] : onTag) lost += n - 1;
  // The document at the end is the one acknowledged save no other was made
  // on; anything else lost one.
  Client c(ports[0]);
  auto final = c.Do("GET", args.path, "", "");
  bool finalOk = false;
  if (final && final->status == 200) {
    std::set<std::string> based;
    for (const Save& s : acknowledged) based.insert(s.base);
    int tips = 0;
    const Save* tip = nullptr;
    for (const Save& s : acknowledged) {
      if (!based.count(s.tag)) {
        ++tips;
        tip = &s;
      }
    }
    finalOk = acknowledged.empty() ? final->body == "race start\n"
                                   : tips == 1 && final->body == tip->body;
  }
  std::printf(
      "RESULT rounds=%d saves=%ld acknowledged=%zu refused=%ld lost=%ld "
      "other=%ld final_ok=%d seconds=%.2f\n",
      args.rounds, saves, acknowledged.size(), refused, lost, other,
      finalOk ? 1 : 0, seconds);
  return lost == 0 && other == 0 && finalOk ? 0 : 1;
}
