// scribbet-passwd: writes the password file that SCRIBBET_PASSWORD_FILE
// names, or makes a token for scripts.
//
//   scribbet-passwd FILE               asks for a password, writes its hash
//   scribbet-passwd --token NAME DIR   makes a token in data directory DIR
//
// The password is read from the terminal without echo, twice; when standard
// input is not a terminal, its first line is the password (for scripts).

#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/auth/password.h"
#include "backend/internal/auth/secret.h"
#include "backend/internal/auth/state_file.h"
#include "backend/internal/auth/tokens.h"
#include "backend/platform/base/fd.h"
#include "backend/platform/base/path.h"

using namespace scribbet;

namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  scribbet-passwd FILE              ask for a password and write its "
    "hash to FILE\n"
    "  scribbet-passwd --token NAME DIR  make a token for scripts in the "
    "data directory DIR\n"
    "\n"
    "Start scribbet with SCRIBBET_PASSWORD_FILE=FILE to ask for the password.\n"
    "A token goes in a request as \"Authorization: Bearer <token>\".\n";

void Say(std::string_view text) {
  static_cast<void>(base::WriteAll(2, text));
}

// The terminal's settings while echo is off, to put back on any way out.
termios savedTerminal;
volatile sig_atomic_t echoOff = 0;

void RestoreTerminal() {
  if (echoOff) {
    ::tcsetattr(0, TCSAFLUSH, &savedTerminal);
    echoOff = 0;
  }
}

void OnSignal(int sig) {
  RestoreTerminal();
  static_cast<void>(base::WriteAll(2, "\n"));
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// One line of standard input, without its line end; false at its end
// before any byte or on a failure.
bool ReadLine(std::string& out) {
  out.clear();
  char c;
  bool any = false;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return any;
    any = true;
    if (c == '\n') break;
    out += c;
    if (out.size() > auth::kMaxPassword + 1) {
      // Keep reading to the line's end, so the rest is not taken as the
      // next line, but hold no more.
      out.resize(auth::kMaxPassword + 1);
    }
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return true;
}

bool ReadHidden(std::string_view prompt, std::string& out) {
  Say(prompt);
  termios t;
  if (::tcgetattr(0, &savedTerminal) == 0) {
    t = savedTerminal;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ECHONL;
    echoOff = 1;
    ::tcsetattr(0, TCSAFLUSH, &t);
  }
  bool ok = ReadLine(out);
  RestoreTerminal();
  return ok;
}

// Whether folder is there to take a new file; says what to do when it is
// missing or no folder. Other problems (permissions) are the write's to
// tell.
bool FolderThere(const std::string& folder, std::string_view what) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    Say("scribbet-passwd: " + std::string(what) + " " + folder +
        " is not a folder.\nNothing was written.\n");
    return false;
  }
  if (errno != ENOENT && errno != ENOTDIR) return true;
  Say("scribbet-passwd: " + std::string(what) + " " + folder +
      " does not exist: make it (mkdir -p " + base::ShellWord(folder) +
      ") and run this again.\nNothing was written.\n");
  return false;
}

// The folder of path: "." for a bare name.
std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string_view Problem(const std::string& password) {
  if (password.size() < auth::kMinPassword)
    return "scribbet-passwd: the password needs at least 8 characters\n";
  if (password.size() > auth::kMaxPassword)
    return "scribbet-passwd: the password may have at most 1024 bytes\n";
  if (password.find('\0') != std::string::npos)
    return "scribbet-passwd: the password cannot hold a NUL byte\n";
  return {};
}

int WritePassword(const std::string& file) {
  // Before the password is asked for, not after.
  if (!FolderThere(FolderOf(file), "the folder")) return 1;
  std::string password;
  if (::isatty(0)) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGQUIT, &sa, nullptr);
    std::string again;
    if (!ReadHidden("New password: ", password) ||
        !ReadHidden("The same again: ", again)) {
      Say("scribbet-passwd: no password given; nothing written\n");
      return 1;
    }
    bool same = auth::SameText(password, again);
    ::sodium_memzero(again.data(), again.size());
    if (!same) {
      Say("scribbet-passwd: the two passwords differ; nothing written\n");
      return 1;
    }
  } else if (!ReadLine(password)) {
    Say("scribbet-passwd: no password on standard input; nothing written\n");
    return 1;
  }
  if (std::string_view why = Problem(password); !why.empty()) {
    Say(why);
    Say("Nothing was written.\n");
    return 1;
  }
  auto hash = auth::HashPassword(password);
  ::sodium_memzero(password.data(), password.size());
  if (!hash.Ok()) {
    Say("scribbet-passwd: " + hash.Err().Message() + "\n");
    return 1;
  }
  if (base::Error err =
          auth::ReplaceFile(file, auth::PasswordFileText(*hash), 0600)) {
    Say("scribbet-passwd: " + err.Message() + "\n");
    return 1;
  }
  Say("The password's hash is in " + file +
      ". Start scribbet with SCRIBBET_PASSWORD_FILE=" + file +
      " (a running one takes the new password at the next sign-in).\n");
  return 0;
}

int MakeToken(const std::string& name, const std::string& dataDir) {
  if (!FolderThere(dataDir, "the data directory")) return 1;
  auth::Tokens tokens(dataDir + "/" + std::string(auth::kTokensFile));
  if (base::Error err = tokens.Load()) {
    Say("scribbet-passwd: " + err.Message() + "\n");
    return 1;
  }
  auto made = tokens.Create(name, auth::Tokens::Clock::now());
  if (!made.Ok()) {
    Say("scribbet-passwd: " + made.Err().Message() + "\n");
    return 1;
  }
  static_cast<void>(base::WriteAll(1, made->first + "\n"));
  Say("Token \"" + made->second.name + "\" (id " + made->second.id +
      ") made; it is shown only this once.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!auth::EnsureSodium()) {
    Say("scribbet-passwd: libsodium cannot start\n");
    return 1;
  }
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    static_cast<void>(base::WriteAll(1, kUsage));
    return 0;
  }
  if (args.size() == 1 && !args[0].starts_with("-")) {
    return WritePassword(args[0]);
  }
  if (args.size() == 3 && args[0] == "--token") {
    return MakeToken(args[1], args[2]);
  }
  Say(kUsage);
  return 2;
}
