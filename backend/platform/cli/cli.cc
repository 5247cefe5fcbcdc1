/*
 * Turns an argument list into one outcome and acts on it. Execute calls Parse, which first looks
 * for a completion request by the shape of the words alone. Otherwise parseFlags walks the
 * arguments, writes each converted value straight to the target its flag was registered with, and
 * collects the rest as positional. Execute then writes an error report, help text or completion
 * answer to the streams, or calls the run action. Flags must be registered before parsing, as
 * registration overwrites the targets with defaults, and the targets must outlive it.
 */
#include "backend/platform/cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "backend/platform/base/fd.h"
#include "backend/platform/base/text/quote.h"
#include "backend/platform/base/text/utf8.h"
#include "backend/platform/cli/convert.h"

namespace scribbet::cli {
namespace {

using base::text::Quote;
using base::text::QuoteRune;

// substr clamps to the length of s, so an s shorter than the prefix compares unequal without a
// length check.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string TrimRight(std::string_view s) {
  const size_t end = s.find_last_not_of(" \t\n\r\v\f");
  return std::string(end == std::string_view::npos ? "" : s.substr(0, end + 1));
}

// The index of the first argument that is neither a flag nor a flag's value,
// stopping at "--". Every long flag without "=" and every two-character flag
// counts as taking the next argument, the help flag included: the search
// knows no flag types, only shapes.
std::optional<size_t> FirstWord(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    const bool hasEq = s.find('=') != std::string::npos;
    if ((StartsWith(s, "--") && !hasEq) ||
        (s.size() == 2 && s[0] == '-' && !hasEq)) {
      // Together with the loop's own step this passes over two arguments: "--name", "x",
      // "__complete" gives index 2, while "-h", "__complete" gives none.
      ++i;
      continue;
    }
    // What is passed over singly here is the empty string, "-", "--name=x" and groups such as
    // "-abc".
    if (!s.empty() && s[0] != '-') return i;
  }
  return std::nullopt;
}

// The number ends the completion answer and the name goes into the notice on the error stream, so
// the two must denote the same directive.
constexpr std::string_view kNoFileCompDirective = "4";
constexpr std::string_view kNoFileCompName = "ShellCompDirectiveNoFileComp";

}  // namespace

// The descriptors are captured by number and never closed here, so they must stay open while the
// streams are in use.
Streams FdStreams(int outFd, int errFd) {
  // A stream that cannot be written leaves nowhere to say so.
  return Streams{[outFd](std::string_view s) {
                   static_cast<void>(base::WriteAll(outFd, s));
                 },
                 [errFd](std::string_view s) {
                   static_cast<void>(base::WriteAll(errFd, s));
                 }};
}

void EnsureStandardDescriptors() {
  // Ascending order matters, because open returns the lowest free descriptor: with 0 settled, a
  // closed 1 is the next to be filled. Read-write mode serves input and output alike.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so this lands on fd; no
    // O_CLOEXEC, as a standard descriptor is inherited across exec.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return;
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::string Flag::Designation() const {
  std::string out;
  if (shorthand != 0) {
    out = "-";
    out += shorthand;
    out += ", ";
  }
  return out + "--" + name;
}

// path_ copies name_, not the parameter, which has been moved from by then. This relies on name_
// being declared before path_, as members are initialized in declaration order.
Command::Command(std::string name, std::string shortDesc, std::string longDesc)
    : name_(std::move(name)),
      short_(std::move(shortDesc)),
      long_(std::move(longDesc)),
      path_(name_) {
  BoolVar(help_.get(), "help", false, "help for " + name_, 'h');
}

void Command::addFlag(Flag flag) {
  // A one-letter form taken by the help flag goes to the flag that asks for
  // it; the help flag keeps only its long name then.
  if (flag.shorthand != 0) {
    for (Flag& f : flags_) {
      if (f.shorthand == flag.shorthand && f.name == "help") f.shorthand = 0;
    }
  }
  // Growing the vector may move its elements, so pointers from Lookup, LookupShorthand and
  // SortedFlags hold only until the next registration.
  flags_.push_back(std::move(flag));
}

void Command::StringVar(std::string* p, std::string name, std::string value,
                        std::string usage, char shorthand) {
  *p = value;
  // Taken before the call below moves value away.
  const bool zero = value.empty();
  addFlag(Flag{std::move(name), shorthand, FlagType::kString, std::move(usage),
               p, std::move(value), zero});
}

void Command::Int64Var(int64_t* p, std::string name, int64_t value,
                       std::string usage, char shorthand) {
  *p = value;
  addFlag(Flag{std::move(name), shorthand, FlagType::kInt, std::move(usage), p,
               std::to_string(value), value == 0});
}

void Command::BoolVar(bool* p, std::string name, bool value, std::string usage,
                      char shorthand) {
  *p = value;
  addFlag(Flag{std::move(name), shorthand, FlagType::kBool, std::move(usage), p,
               value ? "true" : "false", !value});
}

std::vector<const Flag*> Command::SortedFlags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags_) out.push_back(&f);
  std::sort(out.begin(), out.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

const Flag* Command::Lookup(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const Flag* Command::LookupShorthand(char c) const {
  // 0 marks a flag without a letter, so a zero byte in an argument would otherwise match the first
  // such flag.
  if (c == 0) return nullptr;
  for (const Flag& f : flags_) {
    if (f.shorthand == c) return &f;
  }
  return nullptr;
}

std::string Command::UsageString() const {
  std::string out = "Usage:\n  " + path_;
  if (!useArgs_.empty()) out += " " + useArgs_;
  if (!flags_.empty()) out += " [flags]";
  out += "\n";
  if (!aliases_.empty()) {
    out += "\nAliases:\n  " + name_;
    for (const std::string& a : aliases_) out += ", " + a;
    out += "\n";
  }
  if (flags_.empty()) return out;

  out += "\nFlags:\n";
  const std::vector<const Flag*> sorted = SortedFlags();
  std::vector<std::string> left;
  size_t width = 0;
  for (const Flag* f : sorted) {
    // Six spaces are as wide as "  -h, ", which lines up the long names with and without a letter.
    std::string l = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", "
                                      : std::string(6, ' ');
    l += "--" + f->name;
    if (f->type == FlagType::kString) l += " string";
    if (f->type == FlagType::kInt) l += " int";
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Flag& f = *sorted[i];
    // The widest left part gets three spaces. If that is "      --name string" with 19 characters,
    // "  -h, --help" with 12 gets 19 - 12 + 3 = 10.
    std::string line = left[i] + std::string(width - left[i].size() + 3, ' ');
    line += f.usage;
    if (!f.defIsZero) {
      line += " (default " +
              (f.type == FlagType::kString ? Quote(f.defValue) : f.defValue) +
              ")";
    }
    // Trimming removes the padding that a flag with an empty usage text would leave at the end of
    // its line.
    out += TrimRight(line) + "\n";
  }
  return out;
}

std::string Command::HelpString() const {
  const std::string desc = TrimRight(long_.empty() ? short_ : long_);
  return desc.empty() ? UsageString() : desc + "\n\n" + UsageString();
}

// The pointer type held in target, not flag.type, picks the conversion. The target keeps its
// earlier value when conversion fails.
base::Error Command::set(const Flag& flag, std::string_view value) {
  base::Error err;
  if (auto* s = std::get_if<std::string*>(&flag.target)) {
    **s = std::string(value);
  } else if (auto* i = std::get_if<int64_t*>(&flag.target)) {
    base::Result<int64_t> r = ParseInt(value);
    if (r.Ok()) **i = *r;
    err = r.Err();
  } else if (auto* b = std::get_if<bool*>(&flag.target)) {
    base::Result<bool> r = ParseBool(value);
    if (r.Ok()) **b = *r;
    err = r.Err();
  }
  if (!err) return {};
  return base::Error(base::ErrorKind::kInvalid,
                     "invalid argument " + Quote(value) + " for " +
                         Quote(flag.Designation()) + " flag: " + err.Message());
}

base::Error Command::parseFlags(const std::vector<std::string>& args,
                                std::vector<std::string>& positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // From here on s has at least two characters, so s[1] can be read.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    const bool hasNext = i + 1 < args.size();

    if (s[1] == '-') {
      if (s.size() == 2) {
        // The rest is copied unexamined: "a", "--", "-b" gives the positional arguments "a" and
        // "-b".
        positional.insert(positional.end(), args.begin() + i + 1, args.end());
        return {};
      }
      const std::string_view body = std::string_view(s).substr(2);
      if (body[0] == '-' || body[0] == '=') {
        return base::Error(base::ErrorKind::kInvalid, "bad flag syntax: " + s);
      }
      // The first "=" splits, so "--name=a=b" gives the value "a=b" and "--name=" an empty one.
      // Without "=", eq is npos and the name is the whole body.
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      const Flag* flag = Lookup(name);
      if (flag == nullptr) {
        return base::Error(base::ErrorKind::kInvalid,
                           "unknown flag: --" + std::string(name));
      }
      std::string_view value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (flag->type == FlagType::kBool) {
        value = "true";
      } else if (hasNext) {
        // The next argument is taken whatever it looks like: "--name --other" gives a string flag
        // name the value "--other".
        value = args[++i];
      } else {
        return base::Error(base::ErrorKind::kInvalid,
                           "flag needs an argument: " + s);
      }
      if (base::Error err = set(*flag, value)) return err;
      continue;
    }

    // A group of one-letter flags.
    std::string_view rest = std::string_view(s).substr(1);
    while (!rest.empty()) {
      // Tested again after each letter, so "-vtest.x" with a boolean v sets v and drops the rest.
      if (StartsWith(rest, "test.")) break;
      const Flag* flag = LookupShorthand(rest[0]);
      if (flag == nullptr) {
        // The lookup compares one byte, but the message decodes a whole character so that a
        // multi-byte letter is not cut apart.
        const base::text::Rune letter = base::text::DecodeRune(rest);
        const std::string quoted =
            letter.valid ? QuoteRune(letter.value)
                         : "'" + Quote(rest.substr(0, 1)).substr(1, 4) + "'";
        return base::Error(
            base::ErrorKind::kInvalid,
            "unknown shorthand flag: " + quoted + " in -" + std::string(rest));
      }
      std::string_view value;
      // Only a boolean flag fills next, so a flag that takes a value ends the group: with a
      // boolean v and a string f, "-vfout" sets v to true and f to "out".
      std::string_view next;
      if (rest.size() > 2 && rest[1] == '=') {
        value = rest.substr(2);
      } else if (flag->type == FlagType::kBool) {
        value = "true";
        next = rest.substr(1);
      } else if (rest.size() > 1) {
        value = rest.substr(1);
      } else if (hasNext) {
        value = args[++i];
      } else {
        return base::Error(base::ErrorKind::kInvalid,
                           "flag needs an argument: " +
                               QuoteRune(static_cast<unsigned char>(rest[0])) +
                               " in -" + std::string(rest));
      }
      if (base::Error err = set(*flag, value)) return err;
      rest = next;
    }
  }
  return {};
}

Outcome Parse(Command& cmd, const std::vector<std::string>& args) {
  Outcome o;
  // This comes before flag parsing, so a completion request writes no targets and malformed flags
  // in it raise no error.
  if (std::optional<size_t> w = FirstWord(args);
      w && (args[*w] == kCompleteCmd || args[*w] == kCompleteNoDescCmd)) {
    o.noDesc = args[*w] == kCompleteNoDescCmd;
    o.args = args;
    // Only the request word goes; words before it stay, so "--name", "x", "__complete", "--h"
    // leaves "--name", "x", "--h".
    o.args.erase(o.args.begin() + static_cast<std::ptrdiff_t>(*w));
    // completionAnswer reads the last word, so an empty list must not reach it.
    if (o.args.empty()) {
      o.kind = Outcome::Kind::kError;
      o.inCompletion = true;
      o.error = base::Error(base::ErrorKind::kInvalid,
                            "requires at least 1 arg(s), only received 0");
      return o;
    }
    o.kind = Outcome::Kind::kComplete;
    return o;
  }
  if (base::Error err = cmd.parseFlags(args, o.args)) {
    o.kind = Outcome::Kind::kError;
    o.error = std::move(err);
    // Positional arguments gathered before the failure are discarded, but flag targets already
    // written keep their new values.
    o.args.clear();
    return o;
  }
  o.kind = cmd.HelpRequested() ? Outcome::Kind::kHelp : Outcome::Kind::kRun;
  return o;
}

// Only the last word, which must exist, is completed. With just the help flag of a command named
// app, "--he" yields "--help", a tab, "help for app", and then the line ":4". A word not starting
// with "-" yields the directive line alone.
std::string Command::completionAnswer(const std::vector<std::string>& words,
                                      bool noDesc) const {
  std::string out;
  const std::string& last = words.back();
  if (StartsWith(last, "-")) {
    const std::vector<const Flag*> sorted = SortedFlags();
    auto offer = [&](const std::string& candidate, const Flag& f) {
      // A last word of "-" matches both forms, long names first, while "--" rules out the
      // one-letter ones.
      if (!StartsWith(candidate, last)) return;
      out += candidate;
      // Appended in pieces: GCC 12 at -O3 takes "\t" + std::string here
      // for an overlapping copy (-Wrestrict).
      if (!noDesc) out.append("\t").append(f.usage, 0, f.usage.find('\n'));
      out += "\n";
    };
    for (const Flag* f : sorted) offer("--" + f->name, *f);
    for (const Flag* f : sorted) {
      if (f->shorthand != 0) offer(std::string("-") + f->shorthand, *f);
    }
  }
  out += ":";
  out += kNoFileCompDirective;
  out += "\n";
  return out;
}

base::Error Command::Execute(const std::vector<std::string>& args,
                             const Streams& streams) {
  Outcome o = Parse(*this, args);
  switch (o.kind) {
    case Outcome::Kind::kError: {
      std::string usage;
      if (o.inCompletion) {
        // A temporary command supplies the request's own usage text, with a use line such as "app
        // __complete [command-line] [flags]".
        Command complete{std::string(kCompleteCmd)};
        complete.path_ = path_ + " " + complete.name_;
        complete.useArgs_ = "[command-line]";
        complete.aliases_ = {std::string(kCompleteNoDescCmd)};
        usage = complete.UsageString();
      } else {
        usage = UsageString();
      }
      streams.err("Error: " + o.error.Message() + "\n" + usage + "\n");
      return o.error;
    }
    case Outcome::Kind::kHelp:
      streams.out(HelpString());
      return {};
    case Outcome::Kind::kComplete:
      streams.out(completionAnswer(o.args, o.noDesc));
      streams.err("Completion ended with directive: " +
                  std::string(kNoFileCompName) + "\n");
      return {};
    case Outcome::Kind::kRun:
      // Calling an empty std::function would throw, so a command without a run action just
      // succeeds.
      if (run_) run_(*this, o.args);
      return {};
  }
  return {};
}

}  // namespace scribbet::cli
