// The command-line parser on arbitrary argument lists (the input split at
// NUL bytes), with scribbet's flags and one boolean flag for the grouped
// forms. Parsing never fails abruptly, is deterministic, reports every
// failure with a message, hands back only arguments it was given, and a
// flag set on the command line holds the value the last occurrence gave.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/platform/cli/cli.h"
#include "backend/platform/cli/convert.h"
#include "fuzz/check.h"

namespace cli = scribbet::cli;
using scribbet::fuzz::AsText;

namespace {

struct Values {
  std::string dataDir, host;
  int64_t port = 0;
  bool verbose = false;
};

cli::Outcome ParseWith(const std::vector<std::string>& args, Values& v) {
  cli::Command cmd("scribbet", "A Markdown editor's back end");
  cmd.StringVar(&v.dataDir, "data-dir", "./data", "Data directory");
  cmd.Int64Var(&v.port, "port", 8080, "Port to listen on");
  cmd.StringVar(&v.host, "host", "127.0.0.1", "Host to listen on");
  cmd.BoolVar(&v.verbose, "verbose", false, "More output", 'v');
  cmd.SetRun([](cli::Command&, const std::vector<std::string>&) {});
  cli::Outcome out = cli::Parse(cmd, args);
  (void)cmd.UsageString();
  (void)cmd.HelpString();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in = AsText(data, size);
  if (size > 0) {
    size_t start = 0;
    for (size_t i = 0; i <= in.size(); ++i) {
      if (i == in.size() || in[i] == '\0') {
        args.emplace_back(in.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  if (args.size() > 64) return 0;

  Values a, b;
  cli::Outcome first = ParseWith(args, a);
  cli::Outcome second = ParseWith(args, b);
  FUZZ_CHECK(first.kind == second.kind && first.args == second.args &&
             first.error == second.error);
  FUZZ_CHECK(a.dataDir == b.dataDir && a.host == b.host && a.port == b.port &&
             a.verbose == b.verbose);

  if (first.kind == cli::Outcome::Kind::kError)
    FUZZ_CHECK(!first.error.Message().empty());
  if (first.kind == cli::Outcome::Kind::kRun) {
    FUZZ_CHECK(!first.error);
    for (const std::string& arg : first.args) {
      bool given = false;
      for (const std::string& x : args) given |= x == arg;
      FUZZ_CHECK(given);
    }
    // A command line of only "--port=N" forms, parsed whole: the last wins.
    bool allPort = !args.empty();
    for (const std::string& x : args) allPort &= x.starts_with("--port=");
    if (allPort) {
      auto last = cli::ParseInt(std::string_view(args.back()).substr(7));
      FUZZ_CHECK(last.Ok() && a.port == last.Value());
    }
  }
  return 0;
}
