/*
 * Runs command lines through Parse and Command::Execute and compares everything they leave behind.
 * Parsing writes into variables bound to the command, so the tests build a new Fixture for each
 * parse whose variables they check. The Parse tests are tables that compare the Outcome and those
 * variables. The Execute tests also hand over a Captured's streams and compare both outputs as
 * whole strings. The usage and completion texts come from a golden file, so a change to the
 * Fixture's flags has to be matched there.
 */
#include "backend/platform/cli/cli.h"

#include <gtest/gtest.h>

#include "backend/testing/support.h"

namespace scribbet::cli {
namespace {

using Kind = Outcome::Kind;
using Args = std::vector<std::string>;

// The texts of scribbet's command line, which the fixture's command shares.
constexpr std::string_view kGolden =
    "backend/cmd/backend/testdata/command_line.txt";

// A command with scribbet's name and flags, plus on request a one-letter
// integer flag for the value forms of groups.
struct Fixture {
  // The command holds the addresses of these variables, so a Fixture has to stay where it was
  // built. They start empty or zero, which means a value such as 8080 seen without --port can only
  // come from the flag's registered default.
  std::string dataDir, host;
  int64_t port = 0, count = 0;
  // The spaces and the newline at the end are deliberate: HelpOutput expects the help text to drop
  // them.
  Command cmd{"scribbet", "Short.", "Long text.  \n"};

  explicit Fixture(bool withCount = false) {
    cmd.StringVar(&dataDir, "data-dir", "./data",
                  "Storage path for markdown files");
    cmd.Int64Var(&port, "port", 8080, "Server port");
    cmd.StringVar(&host, "host", "127.0.0.1", "Bind address");
    // Off unless asked for, because one more flag would change the usage text that is compared
    // with the golden file.
    if (withCount) cmd.Int64Var(&count, "count", 0, "How many", 'n');
  }
};

// Collects what a command writes. The two callbacks append through this, so the object must
// outlive the Streams it hands out and must not move in between.
struct Captured {
  std::string out, err;
  Streams streams() {
    return {[this](std::string_view s) { out += s; },
            [this](std::string_view s) { err += s; }};
  }
};

// A row names only the fields up to the last one that differs from the defaults below; the rest
// say that the variable kept its default. Rows for failures list variables too, because flags read
// before the failing one have already been stored. In the row for --host x --data-dir, for
// example, the host is "x" although the parse fails.
TEST(ParseTest, Flags) {
  const struct {
    Args args;
    Kind kind;
    std::string error = "";  // kError only
    std::string dataDir = "./data";
    int64_t port = 8080;
    std::string host = "127.0.0.1";
    Args positional = {};
  } cases[] = {
      {{}, Kind::kRun},
      {{"--data-dir", "/srv/docs", "--host", "0.0.0.0", "--port=3000"},
       Kind::kRun,
       "",
       "/srv/docs",
       3000,
       "0.0.0.0"},
      {{"--port", "3000", "/ignored", "--host=0.0.0.0", "--data-dir=/srv/docs"},
       Kind::kRun,
       "",
       "/srv/docs",
       3000,
       "0.0.0.0",
       {"/ignored"}},
      {{"help", "completion"},
       Kind::kRun,
       "",
       "./data",
       8080,
       "127.0.0.1",
       {"help", "completion"}},
      {{"", "-", "x"},
       Kind::kRun,
       "",
       "./data",
       8080,
       "127.0.0.1",
       {"", "-", "x"}},
      // After "--" everything is positional.
      {{"--", "--help", "--port", "x"},
       Kind::kRun,
       "",
       "./data",
       8080,
       "127.0.0.1",
       {"--help", "--port", "x"}},
      // The next argument is the value, whatever it looks like.
      {{"--data-dir", "--port", "9000"},
       Kind::kRun,
       "",
       "--port",
       8080,
       "127.0.0.1",
       {"9000"}},
      {{"--host", "--"}, Kind::kRun, "", "./data", 8080, "--"},
      {{"--port", "-1"}, Kind::kRun, "", "./data", -1},
      {{"--port", "70000"}, Kind::kRun, "", "./data", 70000},
      {{"--port", "9000", "--port", "9001"}, Kind::kRun, "", "./data", 9001},
      {{"--data-dir="}, Kind::kRun, "", ""},
      {{"--data-dir=a=b"}, Kind::kRun, "", "a=b"},
      {{"-test.v", "-test.run=X"}, Kind::kRun},
      {{"--help=false"}, Kind::kRun},

      {{"--help"}, Kind::kHelp},
      {{"-h"}, Kind::kHelp},
      {{"-hh"}, Kind::kHelp},
      {{"--help=true"}, Kind::kHelp},
      {{"-h=1"}, Kind::kHelp},
      {{"-htest.v"}, Kind::kHelp},
      {{"--help", "extra", "words"}, Kind::kHelp},
      {{"--port", "9000", "--help"}, Kind::kHelp, "", "./data", 9000},
      {{"--help", "--help=false"}, Kind::kRun},

      {{"--bogus"}, Kind::kError, "unknown flag: --bogus"},
      {{"--bogus=1"}, Kind::kError, "unknown flag: --bogus"},
      {{"--help", "--bogus"}, Kind::kError, "unknown flag: --bogus"},
      {{"--bogus", "--help"}, Kind::kError, "unknown flag: --bogus"},
      {{"--version"}, Kind::kError, "unknown flag: --version"},
      {{"--Port", "9000"}, Kind::kError, "unknown flag: --Port"},
      {{"---port", "9000"}, Kind::kError, "bad flag syntax: ---port"},
      {{"--=9000"}, Kind::kError, "bad flag syntax: --=9000"},
      {{"--port"}, Kind::kError, "flag needs an argument: --port"},
      {{"--host", "x", "--data-dir"},
       Kind::kError,
       "flag needs an argument: --data-dir",
       "./data",
       8080,
       "x"},
      {{"-v"}, Kind::kError, "unknown shorthand flag: 'v' in -v"},
      {{"-port", "9000"}, Kind::kError, "unknown shorthand flag: 'p' in -port"},
      {{"-help"}, Kind::kError, "unknown shorthand flag: 'e' in -elp"},
      {{"-hx"}, Kind::kError, "unknown shorthand flag: 'x' in -x"},
      {{"-h="}, Kind::kError, "unknown shorthand flag: '=' in -="},
      {{"-'"}, Kind::kError, R"(unknown shorthand flag: '\'' in -')"},
      {{"-\xc3\xa9t\xc3\xa9"},
       Kind::kError,
       "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9t\xc3\xa9"},
      {{"-\xff"}, Kind::kError, "unknown shorthand flag: '\\xff' in -\xff"},
      {{"--help=maybe"},
       Kind::kError,
       R"(invalid argument "maybe" for "-h, --help" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"-h=no"},
       Kind::kError,
       R"(invalid argument "no" for "-h, --help" flag: strconv.ParseBool: parsing "no": invalid syntax)"},
      {{"--port", "abc"},
       Kind::kError,
       R"(invalid argument "abc" for "--port" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--port="},
       Kind::kError,
       R"(invalid argument "" for "--port" flag: strconv.ParseInt: parsing "": invalid syntax)"},
      {{"--port=08080"},
       Kind::kError,
       R"(invalid argument "08080" for "--port" flag: strconv.ParseInt: parsing "08080": invalid syntax)"},
      {{"--port", "9223372036854775808"},
       Kind::kError,
       R"(invalid argument "9223372036854775808" for "--port" flag: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {{"--port", "\t\"x\""},
       Kind::kError,
       R"(invalid argument "\t\"x\"" for "--port" flag: strconv.ParseInt: parsing "\t\"x\"": invalid syntax)"},
      // The first failure ends parsing; what came before keeps its value.
      {{"--port=1", "--bogus", "--port=2"},
       Kind::kError,
       "unknown flag: --bogus",
       "./data",
       1},
  };
  // A new Fixture for each row keeps one row's flag values out of the next.
  for (const auto& c : cases) {
    Fixture f;
    Outcome o = Parse(f.cmd, c.args);
    const std::string what = ::testing::PrintToString(c.args);
    // The error text goes into the failure message, so a row that fails unexpectedly shows why.
    EXPECT_EQ(o.kind, c.kind) << what << " " << o.error.Message();
    EXPECT_EQ(o.error.Message(), c.error) << what;
    EXPECT_FALSE(o.inCompletion) << what;
    EXPECT_EQ(f.dataDir, c.dataDir) << what;
    EXPECT_EQ(f.port, c.port) << what;
    EXPECT_EQ(f.host, c.host) << what;
    // Positional arguments are compared only for a run. For help or an error the table makes no
    // statement about them, as with the words after --help.
    if (c.kind == Kind::kRun) {
      EXPECT_EQ(o.args, c.positional) << what;
    }
  }
}

// The six spellings all mean 8080. For instance 0x1F90 is 4096 + 3840 + 144, and 017620 in octal
// is 4096 + 3584 + 384 + 16.
TEST(ParseTest, PortValuesInEveryBase) {
  for (const char* v :
       {"0x1F90", "0o17620", "017620", "0b1111110010000", "8_080", "+8080"}) {
    Fixture f;
    // Here the spelling comes first and is then overridden, so this parse checks only that it is
    // accepted.
    Outcome o = Parse(f.cmd, {"--port=" + std::string(v), "--port", "1"});
    EXPECT_EQ(o.kind, Kind::kRun) << v;
    Fixture g;
    // The last value wins, so the spelling decides the port. Since 8080 is also the default, the
    // leading --port 1 is what gives the check its force: if the spelling were accepted but
    // ignored, the port would read 1.
    o = Parse(g.cmd, {"--port", "1", "--port=" + std::string(v)});
    EXPECT_EQ(o.kind, Kind::kRun) << v;
    EXPECT_EQ(g.port, 8080) << v;
  }
}

// A value can follow the letter directly, after "=", or as the next argument. In "-hn5" the letter
// h takes no value, so reading goes on to n, which takes the rest, "5". The kind is not compared,
// because that row asks for help as well as setting the count.
TEST(ParseTest, OneLetterValueForms) {
  const struct {
    Args args;
    // Empty when the row is expected to succeed. After a failure the count stays at its default of
    // 0.
    std::string error;
    int64_t count;
  } cases[] = {
      {{"-n=5"}, "", 5},
      {{"-n5"}, "", 5},
      {{"-n", "5"}, "", 5},
      {{"-n", "-5"}, "", -5},
      {{"-hn5"}, "", 5},
      // "-n=" alone is "-n" with the value "=".
      {{"-n="},
       R"(invalid argument "=" for "-n, --count" flag: strconv.ParseInt: parsing "=": invalid syntax)",
       0},
      {{"-n"}, "flag needs an argument: 'n' in -n", 0},
      {{"-hn"}, "flag needs an argument: 'n' in -n", 0},
      {{"-nx"},
       R"(invalid argument "x" for "-n, --count" flag: strconv.ParseInt: parsing "x": invalid syntax)",
       0},
  };
  for (const auto& c : cases) {
    // True registers the -n flag; without it these rows would fail as unknown shorthands.
    Fixture f(true);
    Outcome o = Parse(f.cmd, c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.error.Message(), c.error) << what;
    EXPECT_EQ(f.count, c.count) << what;
  }
}

// A completion request is recognised by the first real word, found by a rough scan that knows
// nothing of the registered flags. In "-x v __complete a" the scan takes v as the value of -x, so
// __complete is that word. In "--help __complete w" it takes __complete as a value too, so the
// line is parsed normally and gives help.
TEST(ParseTest, CompletionDispatch) {
  const struct {
    Args args;
    Kind kind;
    // What is left of the line once the request name is taken out, in the original order.
    Args words = {};
    bool noDesc = false;
  } cases[] = {
      {{"__complete", "--p"}, Kind::kComplete, {"--p"}},
      {{"__completeNoDesc", "-"}, Kind::kComplete, {"-"}, true},
      {{"__complete", ""}, Kind::kComplete, {""}},
      // The request takes every other argument, flags before it included,
      // and nothing is parsed: --bogus is no error here.
      {{"--bogus=1", "", "-", "__complete", "--help", "--p"},
       Kind::kComplete,
       {"--bogus=1", "", "-", "--help", "--p"}},
      {{"-x", "v", "__complete", "a"}, Kind::kComplete, {"-x", "v", "a"}},
      // A flag's value, a later word, or anything after "--" is no request.
      {{"--data-dir", "__complete", "w"}, Kind::kRun},
      {{"-h", "__complete"}, Kind::kHelp},
      {{"--help", "__complete", "w"}, Kind::kHelp},
      {{"x", "__complete", "w"}, Kind::kRun},
      {{"--", "__complete", "--p"}, Kind::kRun},
      // Only "-x" and long flags take the next argument here; "-hh" does not.
      {{"--port=1", "-hh", "__complete"}, Kind::kComplete, {"--port=1", "-hh"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    Outcome o = Parse(f.cmd, c.args);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.kind, c.kind) << what << " " << o.error.Message();
    if (c.kind == Kind::kComplete) {
      EXPECT_EQ(o.args, c.words) << what;
      EXPECT_EQ(o.noDesc, c.noDesc) << what;
      // The variable starts out empty in the Fixture, so this shows that defaults are in place
      // even though no flag was parsed.
      EXPECT_EQ(f.dataDir, "./data") << what;
    }
  }
}

// Asking for help counts as success: the text goes to standard output, standard error stays empty
// and the run callback is not called.
TEST(ExecuteTest, HelpOutput) {
  Fixture f;
  Captured cap;
  bool ran = false;
  f.cmd.SetRun([&](Command&, const Args&) { ran = true; });
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the command
  // succeeded. The --port 9 before -h gives the variable a value that the help must not show.
  EXPECT_FALSE(f.cmd.Execute({"--port", "9", "-h"}, cap.streams()));
  EXPECT_FALSE(ran);
  EXPECT_EQ(cap.err, "");
  // Trailing white space of the description goes; the defaults shown are
  // the registered ones, not the values given.
  EXPECT_EQ(cap.out, "Long text.\n\n" + test::Golden(kGolden, "usage"));
}

// The flags are registered out of order and must be listed by long name, with help sorted in among
// them. The longest entry, "--a-much-longer-name int", sets the column where the descriptions
// start. Defaults of "", 0 and false are left out, true is shown, and a string default is quoted
// with its escapes. A long name of one letter still gets two dashes.
TEST(ExecuteTest, UsageLines) {
  std::string s, empty;
  int64_t zero;
  bool flag, on;
  Command cmd("tool");  // no description: help is the usage text alone
  cmd.StringVar(&s, "zeta", "a \"b\"\n", "Quoted default", 'z');
  cmd.StringVar(&empty, "alpha", "", "Empty default is not shown");
  cmd.Int64Var(&zero, "a-much-longer-name", 0, "Zero is not shown");
  cmd.BoolVar(&flag, "b", false, "Off");
  cmd.BoolVar(&on, "on", true, "On");
  EXPECT_EQ(cmd.HelpString(),
            "Usage:\n"
            "  tool [flags]\n"
            "\n"
            "Flags:\n"
            "      --a-much-longer-name int   Zero is not shown\n"
            "      --alpha string             Empty default is not shown\n"
            "      --b                        Off\n"
            "  -h, --help                     help for tool\n"
            "      --on                       On (default true)\n"
            "  -z, --zeta string              Quoted default (default \"a "
            "\\\"b\\\"\\n\")\n");
}

// A parse error beats an earlier --help. The single dash makes "-port" a group of one-letter
// flags, so it fails at p and not as a misspelt --port.
TEST(ExecuteTest, ErrorReport) {
  Fixture f;
  Captured cap;
  bool ran = false;
  f.cmd.SetRun([&](Command&, const Args&) { ran = true; });
  base::Error err = f.cmd.Execute({"--help", "-port"}, cap.streams());
  EXPECT_EQ(err.Message(), "unknown shorthand flag: 'p' in -port");
  EXPECT_FALSE(ran);
  EXPECT_EQ(cap.out, "");
  // The report is the message, the usage text and an empty line, all on standard error.
  EXPECT_EQ(cap.err, "Error: unknown shorthand flag: 'p' in -port\n" +
                         f.cmd.UsageString() + "\n");
}

// Flags and their values are taken out wherever they stand, so "a --port 1 b" leaves a and b in
// order.
TEST(ExecuteTest, RunGetsPositionalArguments) {
  Fixture f;
  Captured cap;
  Args got;
  int runs = 0;
  f.cmd.SetRun([&](Command& c, const Args& a) {
    // Compares addresses: the callback must receive the command itself, not a copy.
    EXPECT_EQ(&c, &f.cmd);
    got = a;
    ++runs;
  });
  EXPECT_FALSE(f.cmd.Execute({"a", "--port", "1", "b"}, cap.streams()));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(got, (Args{"a", "b"}));
  // Joining the two outputs checks in one step that both are empty.
  EXPECT_EQ(cap.out + cap.err, "");
}

TEST(ExecuteTest, Completion) {
  struct Case {
    Args args;
    std::string out;
  };
  // Completing the value of --port offers no candidates, so the answer is the directive line
  // alone.
  std::vector<Case> cases = {{{"__complete", "--port", ""}, ":4\n"}};
  for (auto& [line, answer] : test::GoldenSections(kGolden)) {
    // This prefix also lets the __completeNoDesc sections through, while "usage" and "usage
    // __complete" are passed over.
    if (!line.starts_with("__complete")) continue;
    Args words;
    // Splits at single spaces and keeps empty words. The test is <= so that a trailing space gives
    // a last empty word: for "__complete " (11 characters) the first word ends at 10, at becomes
    // 11, and one more pass adds "". With < that word would be lost, and it stands for completing
    // a new argument.
    for (size_t at = 0; at <= line.size();) {
      // When no space is left, find returns npos and min turns it into the end of the line.
      const size_t space = std::min(line.find(' ', at), line.size());
      words.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    cases.push_back({words, answer});
  }
  for (const auto& c : cases) {
    Fixture f;
    Captured cap;
    // A completion request must not start the command, so the callback itself reports a failure.
    f.cmd.SetRun([](Command&, const Args&) { ADD_FAILURE() << "ran"; });
    EXPECT_FALSE(f.cmd.Execute(c.args, cap.streams()));
    EXPECT_EQ(cap.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(
        cap.err,
        "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  }
}

// A request needs at least one word to complete, even an empty one. Both request names report the
// same error and show the usage of __complete rather than that of scribbet.
TEST(ExecuteTest, CompletionWithoutWords) {
  for (const char* name : {"__complete", "__completeNoDesc"}) {
    Fixture f;
    Captured cap;
    base::Error err = f.cmd.Execute({name}, cap.streams());
    EXPECT_EQ(err.Message(), "requires at least 1 arg(s), only received 0");
    EXPECT_EQ(cap.out, "");
    EXPECT_EQ(cap.err, "Error: requires at least 1 arg(s), only received 0\n" +
                           test::Golden(kGolden, "usage __complete") + "\n");
  }
}

}  // namespace
}  // namespace scribbet::cli
