// The scribbet program: parses the command line, then serves the document
// API and the editor until SIGINT or SIGTERM.

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/cmd/backend/hangups.h"
#include "backend/cmd/backend/quit_signals.h"
#include "backend/cmd/backend/root_cmd.h"
#include "backend/internal/api/api.h"
#include "backend/internal/auth/access.h"
#include "backend/internal/auth/client.h"
#include "backend/internal/auth/password.h"
#include "backend/internal/files/handler.h"
#include "backend/internal/logger/logger.h"
#include "backend/internal/server/server.h"
#include "backend/internal/store/document.h"
#include "backend/internal/store/replacement.h"
#include "backend/internal/store/leftovers.h"
#include "backend/platform/base/fd.h"
#include "backend/platform/cli/cli.h"
#include "backend/platform/http/tls.h"

using namespace scribbet;

int main(int argc, char** argv) {
  // Before anything can write: a closed stdout must swallow the log lines,
  // not hand descriptor 1 to the first file opened.
  cli::EnsureStandardDescriptors();
  // Documents pass through memory in buffers of up to 32 MiB, on many
  // threads. Left to itself glibc raises its mmap threshold after the first
  // large buffer is freed and then keeps every later one in a per-thread
  // arena: a few saves of large documents held hundreds of MiB for good.
  // A fixed threshold gives large buffers back to the system when freed.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  std::unique_ptr<logger::Logger> log = logger::NewLogger();
  log->Info("Starting scribbet server");

  // Read once: further host names the server answers to, and who may use
  // the server.
  auto env = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
  const std::string allowedHosts = env(server::kAllowedHostsEnv);
  const std::string passwordFile = env(auth::kPasswordFileEnv);
  const std::string authMode = env(auth::kAuthEnv);
  const std::string trustProxy = env(auth::kTrustProxyEnv);

  // Read once: the certificate and key to serve TLS with, both or neither.
  const char* tlsCert = std::getenv("SCRIBBET_TLS_CERT");
  const char* tlsKey = std::getenv("SCRIBBET_TLS_KEY");

  // Built once by the run action and kept until the process ends.
  std::unique_ptr<api::APIHandler> apiHandler;
  std::unique_ptr<files::FilesHandler> filesHandler;
  std::unique_ptr<auth::Access> access;
  std::unique_ptr<server::Server> srv;
  backend::rootCmd.SetRun([&](cli::Command&, const std::vector<std::string>&) {
    // Before any thread starts, so that every thread has SIGINT and SIGTERM
    // blocked and only the wait below takes them.
    backend::QuitSignals quit;
    std::shared_ptr<http::TlsConfig> tls;
    std::optional<backend::Hangups> hangups;
    if (tlsCert != nullptr || tlsKey != nullptr) {
      base::Result<std::shared_ptr<http::TlsConfig>> loaded =
          tlsCert != nullptr && tlsKey != nullptr
              ? http::TlsConfig::Load(tlsCert, tlsKey)
              : base::Result<std::shared_ptr<http::TlsConfig>>(base::Error(
                    "tls: SCRIBBET_TLS_CERT and SCRIBBET_TLS_KEY go together"));
      if (!loaded.Ok()) {
        log->Errorf("Server failed: %v", loaded.Err());
        ::_exit(1);
      }
      tls = *loaded;
      hangups.emplace();  // SIGHUP reads the files again
    }
    const backend::Settings& s = backend::settings;
    // A sign-in that was asked for and cannot be had stops the start:
    // serving without it is never the answer.
    auto guard = auth::ParseSettings(passwordFile, authMode, trustProxy);
    auto made = guard.Ok()
                    ? auth::Access::New(std::move(*guard), s.dataDir, *log)
                    : base::Result<std::unique_ptr<auth::Access>>(guard.Err());
    if (!made.Ok()) {
      log->Errorf("Settings error: %v", made.Err());
      ::_exit(1);
    }
    access = std::move(*made);
    apiHandler = api::NewAPIHandler(s.dataDir, *log);
    filesHandler = files::NewFilesHandler(s.dataDir, *log);
    srv = server::NewServer(s.host, s.port, *apiHandler, *log);
    srv->HandleFiles(*filesHandler);
    srv->CheckHealthOf(s.dataDir);
    srv->AllowHosts(allowedHosts);
    srv->Guard(*access);
    if (tls) {
      srv->UseTls(tls);
      hangups->Serve([&log, tls] {
        if (base::Error err = tls->Reload()) {
          log->Errorf("TLS certificate not reloaded: %v", err);
        } else {
          log->Info("TLS certificate reloaded");
        }
      });
    }
    // Temporary files of saves that a crash cut short; a younger one may be
    // a save of another instance in progress.
    srv->AfterListening(
        [&log, dataDir = s.dataDir] { store::CleanLeftovers(dataDir, *log); });
    log->Infof("Server starting on %s:%d", s.host, s.port);
    if (base::Error err = srv->Start([&quit] { quit.Wait(); })) {
      log->Errorf("Server failed: %v", err);
      // Saves still in flight end with the process: leave no temporary
      // file of theirs behind.
      store::RemoveUnfinishedReplacements();
      // At once: the server's threads may still be running.
      ::_exit(1);
    }
  });

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (base::Error err = backend::rootCmd.Execute(args)) {
    static_cast<void>(base::WriteAll(1, err.Message() + "\n"));
    return 1;
  }
  return 0;
}
