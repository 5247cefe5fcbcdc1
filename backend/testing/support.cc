/*
 * Starts the program under test as a child process, talks to it over plain sockets and takes apart
 * what it answers, logs and writes. ServerProcess picks a port with FreePort, launches the binary
 * through Process and probes it over a Conn until it answers, moving to a new port if another
 * process took the first. Process sends the child's output to files in a private directory, and
 * the waiting functions read these again until a text shows up. Conn keeps bytes it has read but
 * not returned in a buffer, so ReadResponse, PeerClosed and ReadAll can follow one another on one
 * connection. CompleteResponse finds where a response ends, and ParseResponse splits it into
 * status, headers and body.
 */
#include "backend/testing/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "backend/platform/base/text/ascii.h"
#include "backend/platform/base/text/utf8.h"

// Process::Start copies this environment for the child and adds the caller's entries behind it.
extern char** environ;

namespace scribbet::test {

namespace {

// mkdtemp replaces the X's inside tmpl itself, so the returned string is the name of the directory
// made. An empty TMPDIR counts as unset.
std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/scribbet-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  return tmpl;
}


}  // namespace

// Whether raw begins with a whole response. On true, end is the offset just past it, so bytes of a
// following response stay apart; on false, end is left alone. It keeps no state between calls and
// scans from the start each time.
bool CompleteResponse(std::string_view raw, size_t* end) {
  size_t head = raw.find("\r\n\r\n");
  if (head == std::string_view::npos) return false;
  // Only the head is passed on, through its blank line: the status and headers decide how the body
  // is delimited.
  Response r = ParseResponse(raw.substr(0, head + 4));
  size_t bodyStart = head + 4;
  // These statuses have no body whatever their headers say. A 100 is thus returned as a response
  // of its own, and the final one is read by the next call.
  if (r.status == 204 || r.status == 304 ||
      (r.status >= 100 && r.status < 200)) {
    *end = bodyStart;
    return true;
  }
  // Looked at before Content-Length, since chunked framing takes precedence when both are present.
  if (auto te = r.Header("Transfer-Encoding");
      te && base::text::EqualFold(*te, "chunked")) {
    size_t pos = bodyStart;
    for (;;) {
      size_t le = raw.find("\r\n", pos);
      if (le == std::string_view::npos) return false;
      // strtoull stops at the first character that is no hex digit, so a chunk extension is
      // ignored: "1a;x" gives 26.
      size_t size = std::strtoull(
          std::string(raw.substr(pos, le - pos)).c_str(), nullptr, 16);
      pos = le + 2;
      if (size == 0) {
        // After the zero chunk come optional trailer lines and then an empty line. With no
        // trailers the line break is found right at pos, and the loop doesn't run.
        size_t trailerEnd = raw.find("\r\n", pos);
        while (trailerEnd != std::string_view::npos && trailerEnd != pos) {
          pos = trailerEnd + 2;
          trailerEnd = raw.find("\r\n", pos);
        }
        if (trailerEnd == std::string_view::npos) return false;
        *end = trailerEnd + 2;
        return true;
      }
      // The chunk's data and its line break must both be there. For "5\r\nhello\r\n0\r\n\r\n" pos
      // goes from 3 to 10, the size line of the zero chunk moves it to 13, and end becomes 15.
      if (raw.size() < pos + size + 2) return false;
      pos += size + 2;
    }
  }
  if (auto cl = r.Header("Content-Length")) {
    size_t n = std::strtoull(std::string(*cl).c_str(), nullptr, 10);
    if (raw.size() < bodyStart + n) return false;
    *end = bodyStart + n;
    return true;
  }
  return false;  // close-delimited: complete only at EOF
}

std::string BinaryPath() {
  // The environment variable wins over the path compiled in; set but empty, it counts as unset.
  if (const char* b = std::getenv("SCRIBBET_BINARY"); b && *b) return b;
#ifdef SCRIBBET_BINARY
  return SCRIBBET_BINARY;
#else
  return "build/scribbet";
#endif
}

std::string SourceDir() {
#ifdef SCRIBBET_SOURCE_DIR
  return SCRIBBET_SOURCE_DIR;
#else
  return ".";
#endif
}

TempDir::TempDir() : path_(MakeTempDir()) {}
TempDir::~TempDir() {
  // Errors go to ec and are dropped, since a destructor must not throw.
  std::error_code ec;
  // Make everything writable again so that permission tests clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied,
           ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // The mode is changed before the iterator advances, which is when it opens the directory, so
    // one without permissions can still be entered. Symlinks are left out because chmod follows
    // them and would change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

// Runs prefix, program and args as one command line. Output goes to files rather than pipes, so
// the child never blocks on a full pipe and the output can be read many times. Descriptors passed
// in opts remain the caller's to close.
Process Process::Start(const std::vector<std::string>& args,
                       SpawnOptions opts) {
  Process p;
  p.dir_ = MakeTempDir();
  p.outPath_ = p.dir_ + "/stdout";
  p.errPath_ = p.dir_ + "/stderr";
  int out = -1;
  if (!opts.closeStdout) {
    // Close-on-exec applies to this descriptor only: the copy dup2 makes as descriptor 1 survives
    // the exec.
    out = opts.stdoutFd >= 0
              ? opts.stdoutFd
              : ::open(p.outPath_.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (opts.stdoutFd >= 0) WriteFile(p.outPath_, "");
  } else {
    WriteFile(p.outPath_, "");
  }
  int err = opts.stderrFd >= 0
                ? opts.stderrFd
                : ::open(p.errPath_.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The argument and environment arrays are built before the fork: in a multithreaded process the
  // child may not allocate, as another thread could have held the allocator's lock. cargv and cenv
  // point into these strings, which must not change or move until the exec.
  std::vector<std::string> argv = opts.prefix;
  argv.push_back(opts.program.empty() ? BinaryPath() : opts.program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (auto& e : opts.env) envStore.push_back(e);
  std::vector<char*> cenv;
  for (auto& e : envStore) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child gets a process group of its own, so a signal sent to the test's group, such as an
  // interrupt from the terminal, doesn't reach it.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Standard input is at its end from the start, so a child that reads it doesn't wait for the
    // terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (opts.closeStdout) {
      ::close(1);
    } else {
      ::dup2(out, 1);
    }
    ::dup2(err, 2);
    // A blocked signal mask and an ignored SIGPIPE both survive exec, so they are set explicitly
    // rather than inherited from the test runner.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, opts.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    // As in a shell, 126 and 127 tell a failure before the program ran, and Wait returns them like
    // any exit status. _exit leaves out the exit handlers and buffered output copied from the
    // parent.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  // Closes only what was opened here.
  if (out >= 0 && opts.stdoutFd < 0) ::close(out);
  if (opts.stderrFd < 0) ::close(err);
  p.pid_ = pid;
  return p;
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }
// Swapping hands the process held so far to o, whose destructor then kills it and removes its
// directory. Each child and directory so keeps exactly one owner.
Process& Process::operator=(Process&& o) noexcept {
  std::swap(pid_, o.pid_);
  std::swap(status_, o.status_);
  std::swap(dir_, o.dir_);
  std::swap(outPath_, o.outPath_);
  std::swap(errPath_, o.errPath_);
  return *this;
}

Process::~Process() {
  // A child not yet collected is killed and waited for, so it leaves no zombie and writes nothing
  // more into the directory removed below. Once status_ is set the pid may belong to another
  // process and must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Polls for the exit and gives the status, or nothing at the timeout, with the child left running.
// The state is looked at before the clock, so a timeout of 0 still makes one check, which
// ServerProcess::Alive relies on.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Kept because waitpid reports an exit only once. Death by a signal is 128 plus its number,
      // so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string Process::Stdout() const { return ReadFile(outPath_); }
std::string Process::Stderr() const { return ReadFile(errPath_); }

// Reads the whole file on each round, so text written before the call is found too. It doesn't
// notice the child's exit: without the text it waits until the timeout.
bool Process::WaitForStdout(std::string_view needle,
                            std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Stdout().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool Process::WaitForStderr(std::string_view needle,
                            std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Stderr().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs the program to its end; status is -1 if the timeout came first, with the output written
// until then. The output is read before p goes out of scope, which kills a child still running and
// deletes the files.
RunResult RunBinary(const std::vector<std::string>& args, SpawnOptions opts,
                    std::chrono::milliseconds timeout) {
  Process p = Process::Start(args, std::move(opts));
  RunResult r;
  auto st = p.Wait(timeout);
  r.status = st ? *st : -1;
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

namespace {

// Whether `port` can be bound on the IPv6 wildcard address (alone, without
// IPv4). A machine without IPv6 counts as free.
bool FreeOnIPv6(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  // FreePort still holds the same port on IPv4 during this check, and a socket for both families
  // would collide with it.
  int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  // Only an address in use counts as taken; a bind that fails for another reason, such as no IPv6
  // address to bind, reads as free.
  const bool free =
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ||
      errno != EADDRINUSE;
  ::close(fd);
  return free;
}

}  // namespace

// The port is released before it is returned, so another process can still take it;
// ServerProcess::Up starts again on a new port in that case.
int FreePort() {
  // Asked of the wildcard address, so that the port is free on every local
  // address: a test that binds all of them must not meet a client's
  // TIME_WAIT on some 127.0.0.x. The kernel picks it among IPv4 ports only,
  // so a port some other program holds on an IPv6 address is passed over:
  // a server started on every address binds both families.
  int port = 0;
  for (int tries = 0; tries < 64; ++tries) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel choose, and getsockname below reads which one it chose.
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Still held, so no other test of this run is handed the same port
    // while it is checked.
    const bool free = FreeOnIPv6(port);
    ::close(fd);
    if (free) break;
  }
  return port;
}

bool PortTaken(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As the server binds: connections of an earlier owner in TIME_WAIT do
  // not count, a listener does.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool taken =
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// Keeps the arguments, because launch may have to run again with another port.
void ServerProcess::Spawn(const std::string& dataDir, SpawnOptions o,
                          std::vector<std::string> extra) {
  dataDir_ = dataDir;
  opts_ = std::move(o);
  if (opts_.cwd.empty()) opts_.cwd = dir.path();
  extra_ = std::move(extra);
  launch();
}

// Start gets a copy of opts_, so the options remain for another launch. The new child is started
// first, then emplace destroys the previous Process along with its output files.
void ServerProcess::launch() {
  port = FreePort();
  std::vector<std::string> args{"--port", std::to_string(port), "--data-dir",
                                dataDir_};
  args.insert(args.end(), extra_.begin(), extra_.end());
  proc.emplace(Process::Start(args, opts_));
}

namespace {

// Whether the server on port answers, asked something that the engine
// answers itself and logs nothing for. The answer is read to the close, so
// that the server holds no descriptor for the probe afterwards: one it
// closed later would be free at a moment the test does not know.
bool Answers(int port) {
  Conn c(port);
  return c.ok() &&
         c.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") &&
         c.ReadAll(5s).starts_with("HTTP/1.1 200 ");
}

}  // namespace

// Makes up to 1000 probes with 10 ms between them, at least ten seconds in total, and stops early
// once the child has exited. A child that still runs but never answered gives false and isn't
// restarted.
bool ServerProcess::Up() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (int i = 0; i < 1000; ++i) {
      if (Answers(port)) return true;
      if (proc->Wait(0ms)) break;
      std::this_thread::sleep_for(10ms);  // not listening yet
    }
    // Ended without listening: try a fresh port only when another process
    // holds this one, so that any other failure shows.
    if (Alive() || !PortTaken(port)) return false;
    launch();
  }
  return false;
}

// The check also collects the status of a child that has ended. A process must have been launched
// before.
bool ServerProcess::Alive() { return !proc->Wait(0ms).has_value(); }

// Gives the exit status, or -1 if the process still runs after 15 seconds; it is then left running
// until proc is destroyed or replaced.
int ServerProcess::Stop(int sig) {
  proc->Signal(sig);
  return proc->Wait(15s).value_or(-1);
}

// A connection that is accepted suffices; nothing is asked. Each success is a connection the
// server sees open and close.
bool WaitForPort(int port, std::chrono::milliseconds timeout,
                 const char* host) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Conn c(port, host);
    if (c.ok()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// A colon in host selects IPv6. inet_pton takes numeric addresses only, so a name such as
// localhost isn't resolved. After a failure fd_ is -1, which the destructor skips.
Conn::Conn(int port, const char* host, const char* from) {
  bool v6 = std::strchr(host, ':') != nullptr;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  // Binding the source address lets a test appear as another client, such as 127.0.0.2. The source
  // port stays 0 for the kernel to choose; for IPv6, from is ignored.
  if (from != nullptr && !v6) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host, &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // a false result instead of a SIGPIPE that would end the test.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Closes one direction: the server reads the end of the input, while its answer can still be
// received.
void Conn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Returns what has arrived by the peer's close, an error or the deadline, without telling which of
// them ended it. Bytes left over from earlier reads come first.
std::string Conn::ReadAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(buf_);
  buf_.clear();
  char tmp[65536];
  for (;;) {
    // Worked out anew each round, so a peer that sends a little at a time can't stretch the
    // timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    out.append(tmp, static_cast<size_t>(n));
  }
  return out;
}

// Reads one response from any transport. readSome returns the number of bytes, 0 at the end of the
// stream, or a negative number on timeout or failure. A timeout gives an empty string but leaves
// the partial response in buf, so a later call can go on with it.
std::string ReadResponseFrom(
    std::string& buf, std::chrono::milliseconds timeout,
    const std::function<ssize_t(char*, size_t, int)>& readSome) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char tmp[65536];
  for (;;) {
    size_t end = 0;
    // Checked before reading, so a response that came along with the previous one is returned
    // without touching the transport.
    if (CompleteResponse(buf, &end)) {
      std::string r = buf.substr(0, end);
      buf.erase(0, end);
      return r;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    ssize_t n = readSome(tmp, sizeof tmp, static_cast<int>(left.count()));
    if (n < 0) return {};
    if (n == 0) {  // the end ends a close-delimited response
      std::string r = std::move(buf);
      buf.clear();
      return r;
    }
    buf.append(tmp, static_cast<size_t>(n));
  }
}

std::string Conn::ReadResponse(std::chrono::milliseconds timeout) {
  return ReadResponseFrom(buf_, timeout, [this](char* out, size_t size, int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return ssize_t{-1};
    // A receive error such as a reset becomes 0 and thus counts as the end of the stream; what
    // arrived before it is returned.
    return std::max<ssize_t>(::recv(fd_, out, size, 0), 0);
  });
}

// A reset counts as closed too. Data read on the way is kept in buf_ for a later ReadResponse or
// ReadAll.
bool Conn::PeerClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char tmp[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

std::string Exchange(int port, std::string_view request,
                     std::chrono::milliseconds timeout) {
  Conn c(port);
  if (!c.ok() || !c.Send(request)) return {};
  return c.ReadResponse(timeout);
}

// Names compare without regard to case; of repeated headers the first one is returned.
std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::text::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// Lenient, so that tests can look at broken answers: without a blank line everything is taken as
// the head and the body stays empty. Content-Length isn't checked, so the end must be found by
// CompleteResponse where more may follow.
Response ParseResponse(std::string_view raw) {
  Response r;
  size_t head = raw.find("\r\n\r\n");
  std::string_view h =
      raw.substr(0, head == std::string_view::npos ? raw.size() : head);
  size_t le = h.find("\r\n");
  r.statusLine = std::string(h.substr(0, le));
  // "HTTP/1.1 " takes 9 characters and the code three more, hence 12. A shorter line leaves the
  // status unset.
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  size_t pos = le == std::string_view::npos ? h.size() : le + 2;
  while (pos < h.size()) {
    size_t e = h.find("\r\n", pos);
    if (e == std::string_view::npos) e = h.size();
    std::string_view line = h.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(v));
    }
    pos = e + 2;
  }
  if (head == std::string_view::npos) return r;
  std::string_view body = raw.substr(head + 4);
  if (auto te = r.Header("Transfer-Encoding");
      te && base::text::EqualFold(*te, "chunked")) {
    r.chunked = true;
    size_t p = 0;
    // With "5\r\nhello\r\n", e is 1, the data starts at 3 and p moves to 1 + 2 + 5 + 2 = 10.
    // substr stops at the end of the body, so a chunk cut short adds the part that arrived.
    while (p < body.size()) {
      size_t e = body.find("\r\n", p);
      if (e == std::string_view::npos) break;
      size_t n = std::strtoull(std::string(body.substr(p, e - p)).c_str(),
                               nullptr, 16);
      if (n == 0) break;
      r.body.append(body.substr(e + 2, n));
      p = e + 2 + n + 2;
    }
  } else {
    r.body = std::string(body);
  }
  return r;
}

// Overlapping matches count, since the search resumes one character on: "aa" is found twice in
// "aaa".
size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + 1))
    ++n;
  return n;
}

// In pattern "#" stands for a decimal digit, "%" for a lower-case hex digit, and other characters
// for themselves: "12:05" has the shape "##:##". The lengths must be equal.
bool HasShape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    switch (pattern[i]) {
      case '#':
        if (!digit) return false;
        break;
      case '%':
        if (!digit && !(c >= 'a' && c <= 'f')) return false;
        break;
      default:
        if (c != pattern[i]) return false;
    }
  }
  return true;
}

// Names are relative to dir and include directories. The cut removes dir and one slash, so dir
// must be given without a trailing slash.
std::set<std::string> TreeNames(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.insert(e.path().string().substr(dir.size() + 1));
  return out;
}

std::vector<std::string> LogMessages(std::string_view log) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t eol = log.find('\n', pos);
    if (eol == std::string::npos) eol = log.size();
    std::string_view line(log.data() + pos, eol - pos);
    pos = eol + 1;
    // The first " msg=": the fields before it (time, level) hold none.
    size_t at = line.find(" msg=");
    // Lines that aren't log records, such as a crash report, are kept whole so that a comparison
    // shows them.
    if (line.substr(0, 5) != "time=" || at == std::string_view::npos) {
      out.emplace_back(line);
      continue;
    }
    std::string_view v = line.substr(at + 5);
    // A value that doesn't parse stays as written: msg="a b" gives a b, but msg=x k=v gives x k=v,
    // because the text runs to the end of the line.
    out.push_back(ParseLogValue(v).value_or(std::string(v)));
  }
  return out;
}

// Undoes the quoting of a string in double or single quotes, strictly: a bare quote inside, an
// unknown escape or one cut short gives nothing.
std::optional<std::string> Unquote(std::string_view text) {
  if (text.size() < 2 || (text[0] != '"' && text[0] != '\'') ||
      text.back() != text[0]) {
    return std::nullopt;
  }
  const char quote = text[0];
  const std::string_view in = text.substr(1, text.size() - 2);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == quote) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash at the very end means that the closing quote was itself escaped.
    if (++i == in.size()) return std::nullopt;
    size_t digits = 0;
    switch (const char e = in[i]) {
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        // Only the quote in use may be escaped: \' is refused within double quotes.
        if (e != quote && e != '\\') return std::nullopt;
        out.push_back(e);
        continue;
    }
    if (in.size() - i - 1 < digits) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const int h = base::text::HexDigitValue(in[++i]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    if (digits == 2) {
      out.push_back(static_cast<char>(v));
    } else if (base::text::IsScalarValue(v)) {
      base::text::AppendRune(out, v);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Accepts a value in double quotes or one made only of the characters below. An unquoted space,
// "=" or non-ASCII byte gives nothing; empty text gives an empty string.
std::optional<std::string> ParseLogValue(std::string_view text) {
  if (!text.empty() && text[0] == '"') return Unquote(text);
  for (char c : text) {
    const bool bare =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') ||
        std::string_view("-._/@^+").find(c) != std::string_view::npos;
    if (!bare) return std::nullopt;
  }
  return std::string(text);
}

// A file that can't be opened reads as empty, so the polling of a child's output doesn't throw.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Sets both the access and the modification time. For a symlink it is the link's own time that
// changes, not its target's.
void Touch(const std::string& path, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat " + path + ": " + std::strerror(errno));
}

// extra is inserted as it is, so each header line in it must bring its own line break. No body
// sends no Content-Length, while an empty one sends "Content-Length: 0".
std::string Request(std::string_view method, std::string_view target, int port,
                    std::optional<std::string_view> body,
                    std::string_view extra) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  req.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  req.append(extra);
  if (body)
    req.append("Content-Length: ")
        .append(std::to_string(body->size()))
        .append("\r\n");
  req.append("\r\n");
  if (body) req.append(*body);
  return req;
}

std::vector<std::pair<std::string, std::string>> GoldenSections(
    std::string_view path) {
  const std::string full = SourceDir() + "/" + std::string(path);
  std::ifstream f(full, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read golden file " + full);
  std::vector<std::pair<std::string, std::string>> sections;
  for (std::string line; std::getline(f, line);) {
    // The two markers need three characters each. Without the length check "-- --" would match
    // with a shared space, and size - 6 would wrap around.
    if (line.size() >= 6 && line.starts_with("-- ") && line.ends_with(" --")) {
      sections.emplace_back(line.substr(3, line.size() - 6), "");
    } else if (!sections.empty()) {
      // getline drops the line break and it is put back here, so a section's last line ends with
      // one even if the file doesn't. Lines before the first header are skipped.
      sections.back().second.append(line).push_back('\n');
    }
  }
  return sections;
}

// Of sections with the same name the first is returned. A missing one throws, so a misspelled name
// can't pass as an empty expectation.
std::string Golden(std::string_view path, std::string_view section) {
  for (auto& [name, text] : GoldenSections(path)) {
    if (name == section) return text;
  }
  throw std::runtime_error("golden file " + std::string(path) +
                           " has no section \"" + std::string(section) + "\"");
}

}  // namespace scribbet::test
