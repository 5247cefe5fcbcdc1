#pragma once

// Helpers for tests: start the built scribbet binary, talk to it over raw
// loopback sockets, read its answers and log lines, and make scratch
// directories.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace scribbet::test {

using namespace std::chrono_literals;

// Path of the built binary and of the source tree.
std::string BinaryPath();
std::string SourceDir();

// A scratch directory removed (recursively) when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

 private:
  std::string path_;
};

struct SpawnOptions {
  std::string program;           // empty: the scribbet binary
  std::string cwd;               // empty: inherit
  std::vector<std::string> env;  // extra "KEY=value" entries
  // Where stdout goes: a file path (default: a fresh file in a temp dir),
  // or stdoutFd >= 0 to hand over an open descriptor, or closeStdout.
  int stdoutFd = -1;
  bool closeStdout = false;
  int stderrFd = -1;
  bool ignoreSigpipe = false;       // start with SIGPIPE ignored
  std::vector<std::string> prefix;  // e.g. {"setpriv", "--reuid=nobody", ...}
};

// A child process whose stdout and stderr land in files.
class Process {
 public:
  // args excludes the program: Process::Start({"--port", "0"}).
  static Process Start(const std::vector<std::string>& args,
                       SpawnOptions opts = {});
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // kills (SIGKILL) and reaps a child still running

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits up to timeout; the exit status, 128+signal when killed, or nullopt.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 10s);
  std::string Stdout() const;  // all captured so far
  std::string Stderr() const;
  // Waits until stdout (or stderr) holds needle; false on timeout.
  bool WaitForStdout(std::string_view needle,
                     std::chrono::milliseconds timeout = 10s) const;
  bool WaitForStderr(std::string_view needle,
                     std::chrono::milliseconds timeout = 10s) const;

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
  std::string outPath_, errPath_;
};

// Runs the binary to completion (for command-line tests).
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult RunBinary(const std::vector<std::string>& args,
                    SpawnOptions opts = {},
                    std::chrono::milliseconds timeout = 10s);

// A port that was free a moment ago on 127.0.0.1.
int FreePort();
// Whether some socket holds port on 127.0.0.1 (a bind there fails with
// EADDRINUSE).
bool PortTaken(int port);
// Polls until a TCP connect to 127.0.0.1:port succeeds.
bool WaitForPort(int port, std::chrono::milliseconds timeout = 10s,
                 const char* host = "127.0.0.1");

// A scribbet started in a scratch working directory on a free port.
struct ServerProcess {
  TempDir dir;
  int port = 0;
  std::optional<Process> proc;

  // Starts `scribbet --port N --data-dir dataDir extra...`, in dir unless
  // o.cwd says otherwise.
  void Spawn(const std::string& dataDir, SpawnOptions o = {},
             std::vector<std::string> extra = {});
  // Polls until the port answers; false when the process ended first or the
  // time ran out. A port that another process took in the meantime is tried
  // again with a fresh one.
  bool Up();
  bool Alive();
  // Sends sig, waits for the exit and gives its status (-1 on timeout).
  int Stop(int sig = SIGTERM);
  // The path of name in dir/data.
  std::string Data(std::string_view name) const {
    return dir / ("data/" + std::string(name));
  }

 private:
  void launch();

  std::string dataDir_;
  SpawnOptions opts_;
  std::vector<std::string> extra_;
};

// A raw client connection to loopback; from, when given, is the address it
// connects from (any of 127.0.0.0/8 for an IPv4 host).
class Conn {
 public:
  explicit Conn(int port, const char* host = "127.0.0.1",
                const char* from = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view bytes);
  void ShutdownWrite();
  // Reads until the peer closes or timeout passes; returns what arrived.
  std::string ReadAll(std::chrono::milliseconds timeout = 5s);
  // Reads one whole HTTP response (head plus body by Content-Length, chunked
  // framing, or until close); empty on timeout.
  std::string ReadResponse(std::chrono::milliseconds timeout = 5s);
  // Whether the peer has closed (reads EOF within timeout).
  bool PeerClosed(std::chrono::milliseconds timeout = 2s);

 private:
  int fd_ = -1;
  std::string buf_;
};

// Whether raw begins with one whole HTTP response; sets *end to its length.
bool CompleteResponse(std::string_view raw, size_t* end);
// Takes one whole HTTP response off the front of buf, adding to it what
// readSome(out, size, ms) gives (bytes; 0 at the end of the stream, which
// ends a close-delimited response; -1 when nothing came within ms) until
// timeout passes: empty then.
std::string ReadResponseFrom(
    std::string& buf, std::chrono::milliseconds timeout,
    const std::function<ssize_t(char*, size_t, int)>& readSome);

// Sends one request on a fresh connection and returns the whole response.
std::string Exchange(int port, std::string_view request,
                     std::chrono::milliseconds timeout = 5s);

// A parsed HTTP response.
struct Response {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  bool chunked = false;
  std::optional<std::string> Header(std::string_view name) const;
};
Response ParseResponse(std::string_view raw);

// How many times needle occurs in hay (overlapping ones included).
size_t Count(std::string_view hay, std::string_view needle);

// Whether text has the shape of pattern, byte for byte: in pattern '#'
// stands for any decimal digit, '%' for any lower-case hexadecimal digit,
// and every other byte for itself.
bool HasShape(std::string_view text, std::string_view pattern);

// Every name below dir, as a path relative to it; hidden ones included.
std::set<std::string> TreeNames(const std::string& dir);

// The message of each log line: the msg= field of the key=value form (read
// by ParseLogValue), or the whole line when the logger writes bare messages.
std::vector<std::string> LogMessages(std::string_view log);

// The bytes that text, in double or single quotes, stands for, with the
// escapes of base::text's quoting undone: \a \b \f \n \r \t \v, a
// backslash before the quote or a backslash, \xhh for one byte, \uhhhh and
// \Uhhhhhhhh for a scalar value. nullopt for anything else: no quotes, an
// unknown or short escape, a bare quote inside.
std::optional<std::string> Unquote(std::string_view text);

// A value of the logger's plain form: text as it stands when it may be
// bare, else Unquote of its double-quoted form; nullopt when the plain form
// cannot have written text.
std::optional<std::string> ParseLogValue(std::string_view text);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
// Sets the access and modification times of path (not following a link).
void Touch(const std::string& path, time_t sec, long nsec = 0);

// The bytes of an HTTP/1.1 request to the server on port: the request line,
// Host, the extra header lines as given (each ending in "\r\n"), and with a
// body its Content-Length and the body.
std::string Request(std::string_view method, std::string_view target, int port,
                    std::optional<std::string_view> body = std::nullopt,
                    std::string_view extra = "");

// The sections of a golden file, path relative to the source tree, in
// order: each starts at a line "-- name --" and holds the lines up to the
// next such line, each with its line feed; lines before the first are a
// comment. Throws std::runtime_error when the file cannot be read.
std::vector<std::pair<std::string, std::string>> GoldenSections(
    std::string_view path);
// The text of one section; throws when the file or the section is missing.
std::string Golden(std::string_view path, std::string_view section);

}  // namespace scribbet::test

// The black-box tests live in namespace integration and use the helpers by
// their bare names.
namespace scribbet::integration {
using namespace scribbet::test;
}  // namespace scribbet::integration
