#include "backend/internal/server/server.h"

#include <boost/asio/post.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "backend/platform/http/blocking.h"

namespace scribbet::server {

Server::Server(std::string h, int64_t p, http::Handler& hd, logger::Logger& l)
    : host(std::move(h)), port(p), handler(hd), log(l) {}

Server::~Server() {
  // After a clean shutdown the listener task has ended; after a failed one
  // it was let go together with the engine, which ends with the process.
  if (listener.joinable()) listener.join();
}

void Server::serve() {
  base::Error err = srv->Serve();
  if (!http::Server::IsServerClosed(err)) log.Errorf("Server error: %v", err);
}

int Server::Port() const { return srv ? srv->Port() : 0; }

base::Error Server::Start(const std::function<void()>& untilQuit) {
  router = std::make_unique<router::Router>();
  if (auto err = router->HandleTemplate(kAPIRoute, handler)) return err;
  if (folder != nullptr) {
    if (auto err = router->HandlePrefix(kFilesRoute, *folder)) return err;
  }
  if (health != nullptr) {
    if (auto err = router->HandleTemplate(kHealthRoute, *health)) return err;
  }
  files = std::make_unique<fileserver::FileServer>(std::string(kFrontendDir));
  missingFrontEnd =
      std::make_unique<MissingFrontEnd>(*files, std::string(kFrontendDir),
                                        mayKnowCauses());
  frontEnd = std::make_unique<FrameHeaders>(*missingFrontEnd);
  if (auto err = router->HandlePrefix("/", *frontEnd)) return err;
  http::Handler* front = router.get();
  if (access != nullptr) {
    auto api = router::Template::Compile(kAPIRoute);
    if (!api.Ok()) return api.Err();
    // The editor's own files: every path that neither the API route nor
    // the notes folder's route takes.
    signIn = std::make_unique<auth::SignInGate>(
        *access, *router,
        [api = std::move(*api), hasFolder = folder != nullptr](
            std::string_view path) {
          http::Vars vars;
          return !api.Match(path, &vars) &&
                 !(hasFolder && path.starts_with(kFilesRoute));
        });
    front = signIn.get();
  }
  hostCheck = std::make_unique<HostCheck>(
      HostAllowList(host, MachineName(), allowedHosts), *front, log);
  front = hostCheck.get();
  if (access != nullptr) {
    clientGate = std::make_unique<auth::ClientGate>(*access, *hostCheck);
    front = clientGate.get();
  }
  std::string addr = host + ":" + std::to_string(port);

  http::Options options;
  options.tls = tls;
  // The event loops do not hold log lines for the end of their turn: a
  // request's line is written before it is acted on, so that the log shows
  // every request that was answered even when the process dies right after
  // its answer, and each line that cannot be written is reported on its own.
  srv = std::make_unique<http::Server>(addr, *front, options);
  log.Infof("Server listening on %s:%d", host, port);
  if (afterListening) boost::asio::post(http::BlockingPool(), afterListening);
  // Listening here, before untilQuit is asked, so that connections made
  // from then on wait in the backlog; the listener task serves them.
  if (base::Error err = srv->Listen()) {
    log.Errorf("Server error: %v", err);
  } else {
    if (signIn) signIn->SetPort(srv->Port());
    if (access != nullptr) {
      std::string warning = access->StartWarning(host, tls != nullptr);
      if (!warning.empty()) log.Warn(warning);
    }
    try {
      listener = std::thread([this] { serve(); });
    } catch (const std::system_error& e) {
      return base::Error(std::string("listener task: ") + e.what());
    }
  }

  untilQuit();
  log.Info("Shutting down server...");
  base::Error err = srv->Shutdown(kShutdownTimeout);
  if (err) {
    log.Errorf("Server shutdown error: %v", err);
    // Busy connections are still being served; the engine and the listener
    // task are left running until the process ends.
    listener.detach();
    static_cast<void>(srv.release());
    return err;
  }
  log.Info("Server stopped");
  if (listener.joinable()) listener.join();
  return {};
}

std::unique_ptr<Server> NewServer(std::string host, int64_t port,
                                  http::Handler& handler, logger::Logger& log) {
  return std::make_unique<Server>(std::move(host), port, handler, log);
}

}  // namespace scribbet::server
