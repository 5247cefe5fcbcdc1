// The command line of the built binary: help, error reports, completion and
// the start of the run action, compared byte for byte on stdout, stderr and
// the exit status.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend/testing/support.h"

namespace scribbet::integration {
namespace {

using Args = std::vector<std::string>;

// Sections of this file are looked up by name: "usage" and "usage __complete" are expected usage
// texts, while a section named after a "__complete" command line holds the stdout expected for it.
constexpr std::string_view kGolden =
    "backend/cmd/backend/testdata/command_line.txt";

std::string Usage() { return Golden(kGolden, "usage"); }

// The words of a command line, as a golden section names it.
Args Words(std::string_view line) {
  Args words;
  // The bound is <=, not <, so a trailing space yields a last, empty word: for "__complete " the
  // first pass ends at 10 and start becomes 11, the size, which adds "" before the loop stops at
  // 12. Completion needs that empty word as the one to complete.
  for (size_t start = 0; start <= line.size();) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    words.emplace_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

constexpr char kCompletionDone[] =
    "Completion ended with directive: ShellCompDirectiveNoFileComp\n";

// Stdout's first line is the logger's start-up line (compared by its
// message only); returns what follows it.
std::string AfterStartupLine(const std::string& out) {
  const size_t nl = out.find('\n');
  if (nl == std::string::npos) {
    ADD_FAILURE() << "no start-up line in: " << out;
    // ADD_FAILURE doesn't return, and a fatal ASSERT can't be used in a function with a result, so
    // the whole output goes back and the caller's own comparison still runs.
    return out;
  }
  const std::string first = out.substr(0, nl);
  EXPECT_NE(first.find("msg=\"Starting scribbet server\""), std::string::npos)
      << first;
  return out.substr(nl + 1);
}

// Checks one help run in detail and returns its text, which the Help test then uses as the
// reference for the other spellings.
std::string HelpOutput() {
  const std::string out = RunBinary({"--help"}).out;
  const std::string help = AfterStartupLine(out);
  // The long description, one line that extends the short one.
  EXPECT_TRUE(help.starts_with("A WYSIWYG Scribbet")) << help;
  const std::string usage = Usage();
  EXPECT_TRUE(help.ends_with(usage)) << help;
  // The first newline must sit two characters before the usage. With a description of 40
  // characters and a usage of 100, help is 142 long and the newline is at 142 - 100 - 2 = 40; a
  // second description line would move it forward.
  EXPECT_EQ(help.find('\n'), help.size() - usage.size() - 2) << help;
  return help;
}

TEST(CliTest, Help) {
  const std::string help = HelpOutput();
  // Neither extra words nor other valid flags may change the text. 0x1F90 is 8080 in hexadecimal,
  // so that case also needs the prefix to be accepted.
  for (const Args& args : std::vector<Args>{
           {"-h"},
           {"-hh"},
           {"--help=true"},
           {"-h=1"},
           {"--help", "extra", "words"},
           {"--port=0x1F90", "--help"},
           {"--port", "9000", "--host", "h", "--help"},  // registered defaults
       }) {
    const std::string what = ::testing::PrintToString(args);
    RunResult r = RunBinary(args);
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(AfterStartupLine(r.out), help) << what;
  }
}

TEST(CliTest, ErrorReports) {
  // A bad flag wins over --help in either order. In "-help" the h is consumed first, so the report
  // names 'e' in the remaining "-elp". The leading zero of 08080 means octal, where 8 is no digit,
  // hence a syntax error; 9223372036854775808 is 2^63, one more than a signed 64-bit integer
  // holds, hence a range error.
  const struct {
    Args args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--help", "--bogus"}, "unknown flag: --bogus"},
      {{"--bogus", "--help"}, "unknown flag: --bogus"},
      {{"--version"}, "unknown flag: --version"},
      {{"--Port", "9000"}, "unknown flag: --Port"},
      {{"-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"-port", "9000"}, "unknown shorthand flag: 'p' in -port"},
      {{"-help"}, "unknown shorthand flag: 'e' in -elp"},
      {{"-hx"}, "unknown shorthand flag: 'x' in -x"},
      {{"---port", "9000"}, "bad flag syntax: ---port"},
      {{"--=9000"}, "bad flag syntax: --=9000"},
      {{"--port"}, "flag needs an argument: --port"},
      {{"--help=maybe"},
       R"(invalid argument "maybe" for "-h, --help" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"--port=08080"},
       R"(invalid argument "08080" for "--port" flag: strconv.ParseInt: parsing "08080": invalid syntax)"},
      {{"--port=9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "--port" flag: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {{"--port", "abc"},
       R"(invalid argument "abc" for "--port" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--port="},
       R"(invalid argument "" for "--port" flag: strconv.ParseInt: parsing "": invalid syntax)"},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    RunResult r = RunBinary(c.args);
    EXPECT_EQ(r.status, 1) << what;
    // The message is reported twice: on stderr with the "Error: " prefix, the usage and a blank
    // line, and bare on stdout after the start-up line.
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + Usage() + "\n") << what;
    EXPECT_EQ(AfterStartupLine(r.out), c.message + "\n") << what;
  }
}

TEST(CliTest, Completion) {
  struct Case {
    Args args;
    std::string answer;
  };
  std::vector<Case> cases = {
      {{"--port", "1", "__complete", "--bogus", ""}, ":4\n"},
  };
  // The section name doubles as the command line to run. "usage __complete" doesn't start with the
  // prefix, so it isn't taken for a case.
  for (auto& [line, answer] : GoldenSections(kGolden)) {
    if (line.starts_with("__complete")) cases.push_back({Words(line), answer});
  }
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    RunResult r = RunBinary(c.args);
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.err, kCompletionDone) << what;
    EXPECT_EQ(AfterStartupLine(r.out), c.answer) << what;
  }
}

// Both names must fail with the same usage, the completion command's own rather than the general
// one.
TEST(CliTest, CompletionWithoutWords) {
  const std::string message = "requires at least 1 arg(s), only received 0";
  for (const char* name : {"__complete", "__completeNoDesc"}) {
    RunResult r = RunBinary({name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "Error: " + message + "\n" +
                         Golden(kGolden, "usage __complete") + "\n")
        << name;
    EXPECT_EQ(AfterStartupLine(r.out), message + "\n") << name;
  }
}

// The run action starts: the second line names host and port as parsed.
// What the server does after that is not this test's business.
TEST(CliTest, RunStartsTheServer) {
  const std::string port = std::to_string(FreePort());
  // A later --port overrides an earlier one, and words after "--" are no longer flags.
  // "--data-dir" takes the following "--port" as its value, which leaves 9000 a plain word and the
  // port at 8080. -1 and 70000 are valid integers, so they parse and are logged although no port
  // has such a number.
  const struct {
    Args args;
    std::string address;
  } cases[] = {
      {{}, "127.0.0.1:8080"},
      {{"--data-dir", "d", "--host", "127.0.0.2", "--port=" + port},
       "127.0.0.2:" + port},
      {{"--port", port, "/ignored", "--host=127.0.0.2", "--data-dir=d"},
       "127.0.0.2:" + port},
      {{"--help=false", "help", "completion", "--port", port},
       "127.0.0.1:" + port},
      {{"--port", port, "--", "--help", "--port", "x"}, "127.0.0.1:" + port},
      {{"-test.v", "--port=0b1", "--port", port}, "127.0.0.1:" + port},
      {{"--host", "127.0.0.3", "--data-dir", "--port", "9000"},
       "127.0.0.3:8080"},
      {{"--port", "-1"}, "127.0.0.1:-1"},
      {{"--port", "70000"}, "127.0.0.1:70000"},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    // Relative data directories such as "d" resolve in this scratch directory. Declared before the
    // process, it's destroyed after it.
    TempDir cwd;
    SpawnOptions opts;
    opts.cwd = cwd.path();
    Process p = Process::Start(c.args, opts);
    // The closing quote and newline pin the end of the address, so port 8080 can't match a longer
    // number such as 80801.
    const std::string want = "Server starting on " + c.address + "\"\n";
    EXPECT_TRUE(p.WaitForStdout(want)) << what << ": " << p.Stdout();
    const std::string out = p.Stdout();
    const std::string rest = AfterStartupLine(out);
    // Only the line right after the start-up line counts. Without a newline, npos + 1 wraps to 0,
    // the substring is empty and the check fails.
    EXPECT_NE(rest.substr(0, rest.find('\n') + 1).find(want), std::string::npos)
        << what << ": " << out;
    p.Signal(SIGTERM);
    // Any exit status will do, but the process must be gone before the next case, since several
    // reuse the same port.
    EXPECT_TRUE(p.Wait(20s).has_value()) << what;
  }
}

// With stdout closed the lines vanish; the error report still reaches
// stderr, and nothing complains about the missing stream.
TEST(CliTest, ClosedStdout) {
  SpawnOptions closed;
  closed.closeStdout = true;
  RunResult help = RunBinary({"--help"}, closed);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  RunResult bad = RunBinary({"--bogus"}, closed);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: unknown flag: --bogus\n" + Usage() + "\n");
}

// Descriptors closed at start are opened on /dev/null, so the server's own
// sockets and files never take their place.
TEST(CliTest, ClosedDescriptorsOpenOnDevNull) {
  const std::string port = std::to_string(FreePort());
  SpawnOptions opts;
  // The last "sh" becomes $0, so "$@" holds just the words that follow it. exec keeps the process
  // id, so p.pid() is the server's; stdout stays open for the wait below.
  opts.prefix = {"sh", "-c", "exec \"$@\" 0<&- 2>&-", "sh"};
  Process p = Process::Start({"--port", port}, opts);
  // Once this line is logged the shell has been replaced, so the links read below are the
  // server's.
  ASSERT_TRUE(p.WaitForStdout("Server starting on")) << p.Stdout();
  for (int fd : {0, 2}) {
    const std::string link =
        "/proc/" + std::to_string(p.pid()) + "/fd/" + std::to_string(fd);
    char target[256] = {};
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so its count sets the length; a failure gives an empty string,
    // which doesn't match.
    EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0),
              "/dev/null")
        << fd;
  }
  p.Signal(SIGTERM);
  EXPECT_TRUE(p.Wait(20s).has_value());
}

}  // namespace
}  // namespace scribbet::integration
