#include "backend/cmd/backend/root_cmd.h"

namespace scribbet::backend {

cli::Command NewRootCmd(Settings& s) {
  cli::Command cmd(
      "scribbet", "A WYSIWYG Scribbet",
      "A WYSIWYG Scribbet: a C++ back end that keeps Markdown documents as "
      "plain files and serves the browser-based editor front end.");
  cmd.StringVar(&s.dataDir, "data-dir", "./data",
                "Storage path for markdown files");
  cmd.Int64Var(&s.port, "port", 8080, "Server port");
  cmd.StringVar(&s.host, "host", "127.0.0.1", "Bind address");
  return cmd;
}

// Defined in this order in one file, so settings exists before rootCmd binds
// its flags to it.
Settings settings;
cli::Command rootCmd = NewRootCmd(settings);

}  // namespace scribbet::backend
