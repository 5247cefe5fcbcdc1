// Placeholder until the command line lands.
#include "backend/internal/api/api.h"
#include "backend/internal/logger/logger.h"
#include "backend/internal/server/server.h"

int main() {
  auto log = scribbet::logger::NewLogger();
  log->Info("Starting scribbet server");
  auto apiHandler = scribbet::api::NewAPIHandler("./data", *log);
  auto srv = scribbet::server::NewServer("127.0.0.1", 8080, *apiHandler, *log);
  log->Infof("Server starting on %s:%d", std::string("127.0.0.1"), 8080);
  if (auto err = srv->Start()) {
    log->Errorf("Server failed: %v", err);
    return 1;
  }
  return 0;
}
