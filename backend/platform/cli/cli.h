#pragma once

// A small command-line framework: one command with string, signed 64-bit
// integer and boolean flags (long names, optional one-letter forms), a help
// flag, usage and help texts, error reports, and the hidden shell-completion
// request "__complete" / "__completeNoDesc".
//
// The rules, briefly:
// - "--" ends the flags; empty arguments, "-" and anything not starting with
//   "-" are positional, and flags may follow them.
// - "--name=value" or "--name value"; a boolean flag without "=" is true.
//   A third character "-" or "=" is bad syntax; names match exactly.
// - "-abc" is a group of one-letter flags; "-f=value", "-fvalue" and
//   "-f value" give a value to a non-boolean one. A group whose rest begins
//   with "test." ends there silently.
// - Each value is converted by its flag's type; the last occurrence wins.
// - The first failure ends parsing and wins over a help request.
// Failures are reported through return values, never exceptions.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/platform/base/error.h"

namespace scribbet::cli {

// Where a command writes: out for help output and completion answers, err
// for error reports. Each call carries one whole piece of text.
struct Streams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Streams over file descriptors. Each piece goes out whole (continued after
// a partial write, retried on EINTR); a failed write is dropped, as there is
// nowhere left to report it.
Streams FdStreams(int outFd = 1, int errFd = 2);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// later output to a closed stream vanishes instead of landing in whatever
// file happens to get that descriptor next.
void EnsureStandardDescriptors();

enum class FlagType { kString, kInt, kBool };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: no one-letter form
  FlagType type = FlagType::kString;
  std::string usage;
  std::variant<std::string*, int64_t*, bool*> target;
  std::string defValue;  // as text, for the usage line
  bool defIsZero = true;

  // "--name", or "-n, --name" with a one-letter form.
  std::string Designation() const;
};

class Command;

// What a command line asks for. Parsing sets the flags' targets as it goes;
// nothing else happens until the outcome is acted on.
struct Outcome {
  enum class Kind { kRun, kHelp, kComplete, kError };
  Kind kind = Kind::kRun;
  // kRun: the positional arguments; kComplete: the words to complete.
  std::vector<std::string> args;
  // kComplete: "__completeNoDesc" asked for candidates without descriptions.
  bool noDesc = false;
  // kError: the failure.
  base::Error error;
  // kError: the failure belongs to the completion request, whose own usage
  // text goes with the report.
  bool inCompletion = false;
};

class Command {
 public:
  using RunFunc =
      std::function<void(Command& cmd, const std::vector<std::string>& args)>;

  // The help flag "-h, --help" ("help for <name>") is registered here.
  explicit Command(std::string name, std::string shortDesc = "",
                   std::string longDesc = "");

  // Registration writes the default to the target at once. A shorthand of 0
  // means none. Names and shorthands must be unique.
  void StringVar(std::string* p, std::string name, std::string value,
                 std::string usage, char shorthand = 0);
  void Int64Var(int64_t* p, std::string name, int64_t value, std::string usage,
                char shorthand = 0);
  void BoolVar(bool* p, std::string name, bool value, std::string usage,
               char shorthand = 0);

  void SetRun(RunFunc run) { run_ = std::move(run); }

  const std::string& Name() const { return name_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  bool HelpRequested() const { return *help_; }

  // Flags by long name in byte order.
  std::vector<const Flag*> SortedFlags() const;
  const Flag* Lookup(std::string_view name) const;
  const Flag* LookupShorthand(char c) const;

  // "Usage:", the use line, the aliases, the flag lines; ends in a line break.
  std::string UsageString() const;
  // The long description (or the short one) without trailing white space,
  // an empty line, then the usage text.
  std::string HelpString() const;

  // Dispatches and parses args (without the program name), then acts: help
  // output, completion answer, error report, or the run action. Returns the
  // error that ended the command line, if any.
  base::Error Execute(const std::vector<std::string>& args,
                      const Streams& streams = FdStreams());

 private:
  friend Outcome Parse(Command& cmd, const std::vector<std::string>& args);

  base::Error parseFlags(const std::vector<std::string>& args,
                         std::vector<std::string>& positional);
  base::Error set(const Flag& flag, std::string_view value);
  void addFlag(Flag flag);
  std::string completionAnswer(const std::vector<std::string>& words,
                               bool noDesc) const;

  std::string name_;
  std::string short_;
  std::string long_;
  std::string path_;     // the name, or the parent's name and this name
  std::string useArgs_;  // text after the name in the use line
  std::vector<std::string> aliases_;
  std::vector<Flag> flags_;
  // On the heap so that its address, the help flag's target, survives moves.
  std::unique_ptr<bool> help_ = std::make_unique<bool>(false);
  RunFunc run_;
};

// Dispatches and parses a command line without acting on it. Safe on any
// input (the fuzz target's entry point).
Outcome Parse(Command& cmd, const std::vector<std::string>& args);

// The names of the hidden completion request.
inline constexpr std::string_view kCompleteCmd = "__complete";
inline constexpr std::string_view kCompleteNoDescCmd = "__completeNoDesc";

}  // namespace scribbet::cli
