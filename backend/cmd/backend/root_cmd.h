#pragma once

// The command line of scribbet: its three settings and the root command
// whose flags set them.

#include <cstdint>
#include <string>

#include "backend/platform/cli/cli.h"

namespace scribbet::backend {

// The process-wide settings. They hold their defaults until the command
// line is parsed, and are read only after parsing has succeeded.
struct Settings {
  std::string dataDir;
  int64_t port = 0;
  std::string host;
};

// A root command with the flags data-dir, port and host bound to s, which
// takes their defaults at once. The run action is attached by main.
cli::Command NewRootCmd(Settings& s);

extern Settings settings;
extern cli::Command rootCmd;

}  // namespace scribbet::backend
