#pragma once

// The HTTP side of scribbet: the route table, the listener task, and the
// graceful shutdown when told to quit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "backend/internal/auth/access.h"
#include "backend/internal/auth/gate.h"
#include "backend/internal/logger/logger.h"
#include "backend/internal/server/frame_headers.h"
#include "backend/internal/server/health.h"
#include "backend/internal/server/host_check.h"
#include "backend/internal/server/missing_front_end.h"
#include "backend/platform/base/error.h"
#include "backend/platform/fileserver/fileserver.h"
#include "backend/platform/http/http.h"
#include "backend/platform/http/server.h"
#include "backend/platform/http/tls.h"
#include "backend/platform/router/router.h"

namespace scribbet::server {

// The template of the API route; its variable "filename" names the document.
inline constexpr std::string_view kAPIRoute = "/api/{filename:.+.md}";
// The path prefix of the notes folder's route, taken before the front end's.
inline constexpr std::string_view kFilesRoute = "/files/";
// The directory of the front end's files, relative to the working directory.
inline constexpr std::string_view kFrontendDir = "frontend/dist";
// How long the graceful shutdown may take.
inline constexpr std::chrono::seconds kShutdownTimeout{5};

class Server {
 public:
  Server(std::string host, int64_t port, http::Handler& handler,
         logger::Logger& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler of the notes folder's route; without one the front end
  // serves those paths too. Set before Start.
  void HandleFiles(http::Handler& folderHandler) { folder = &folderHandler; }
  // Answers kHealthRoute with whether dataDir can be opened (HealthCheck);
  // without this the front end serves that path too. Before Start.
  void CheckHealthOf(std::string dataDir) {
    health = std::make_unique<HealthCheck>(std::move(dataDir), mayKnowCauses());
  }

  // Listens, serves until untilQuit returns, then shuts down gracefully
  // within 5 seconds. untilQuit is called on this thread once the listening
  // socket is open (connections then wait in its backlog). Returns no error
  // after a clean shutdown, else the shutdown's error ("context deadline
  // exceeded"). A failure to listen is logged, never returned: the server
  // then waits for untilQuit serving nothing. Called once.
  base::Error Start(const std::function<void()>& untilQuit);

  // The port listened on, once listening; else 0.
  int Port() const;

  // Speaks TLS with that certificate (http::TlsConfig). Before Start.
  void UseTls(std::shared_ptr<http::TlsConfig> config) {
    tls = std::move(config);
  }
  // Further host names to answer to, as kAllowedHostsEnv holds them
  // (HostAllowList). Before Start.
  void AllowHosts(std::string names) { allowedHosts = std::move(names); }
  // Who may use the server: sign-in, the refusal of other machines while
  // no password is set, trusted proxies. Without it every client is served.
  // Before Start.
  void Guard(auth::Access& a) { access = &a; }
  // The name of the session cookie, once Start is listening.
  std::string CookieName() const { return signIn ? signIn->CookieName() : ""; }
  // Work to run once serving begins, on the blocking pool, after "Server
  // listening on" has been logged, so that it neither delays the start nor
  // comes before its lines. Before Start.
  void AfterListening(std::function<void()> task) {
    afterListening = std::move(task);
  }

 private:
  // The listener task: accepts and serves until the shutdown.
  void serve();
  // Who may be told why the server cannot serve: the sign-in's word, once
  // Start has made it; everyone without a guard.
  MayKnowCauses mayKnowCauses() {
    return [this](const http::Request& r) {
      return signIn == nullptr || signIn->MayKnowCauses(r);
    };
  }

  std::string host;
  int64_t port;
  http::Handler& handler;
  http::Handler* folder = nullptr;
  std::unique_ptr<HealthCheck> health;
  logger::Logger& log;
  std::string allowedHosts;
  std::shared_ptr<http::TlsConfig> tls;
  auth::Access* access = nullptr;
  std::function<void()> afterListening;

  // Made by Start and kept until the process ends.
  std::unique_ptr<router::Router> router;
  std::unique_ptr<fileserver::FileServer> files;
  std::unique_ptr<MissingFrontEnd> missingFrontEnd;  // files, or why not
  std::unique_ptr<FrameHeaders> frontEnd;            // framed by nobody else
  std::unique_ptr<auth::SignInGate> signIn;          // in front of the router
  std::unique_ptr<HostCheck> hostCheck;              // in front of signIn
  std::unique_ptr<auth::ClientGate> clientGate;      // in front of it all
  std::unique_ptr<http::Server> srv;
  std::thread listener;
};

std::unique_ptr<Server> NewServer(std::string host, int64_t port,
                                  http::Handler& handler, logger::Logger& log);

}  // namespace scribbet::server
