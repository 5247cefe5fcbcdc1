// engine_sink: the HTTP engine alone, with a handler that takes bodies the
// way a streamed save does, without the disk: it reserves a fixed buffer per
// request from the engine's memory budget (503 with Retry-After when
// refused), reads the body through it to the end and answers 200. It shows
// what the engine holds under many large uploads, apart from any handler.
//
//   engine_sink [--port N] [--budget-mib M] [--buffer-kib K] [--threads T]
//
// Prints "listening PORT" once it accepts; stops on SIGINT or SIGTERM.

#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/http/server.h"

namespace http = scribbet::http;

int main(int argc, char** argv) {
  // As the scribbet binary does: large buffers go back to the system.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  int port = 0;
  size_t budgetMiB = 64, bufferKiB = 256;
  unsigned threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = std::atol(argv[i + 1]);
    if (a == "--port")
      port = static_cast<int>(v);
    else if (a == "--budget-mib")
      budgetMiB = static_cast<size_t>(v);
    else if (a == "--buffer-kib")
      bufferKiB = static_cast<size_t>(v);
    else if (a == "--threads")
      threads = static_cast<unsigned>(v);
  }
  const size_t bufferBytes = bufferKiB * 1024;
  http::HandlerFunc sink([bufferBytes](http::ResponseWriter& w,
                                       http::Request& r) -> http::Awaitable<> {
    http::BudgetLease lease = http::BudgetLease::Take(r.budget, bufferBytes);
    if (!lease) {
      w.Header().Set("Retry-After", "1");
      w.Header().Set("Connection", "close");
      w.WriteHeader(503);
      co_return;
    }
    std::vector<char> buf(bufferBytes);
    for (;;) {
      http::ReadResult rr = co_await r.body->Read(buf);
      if (rr.err) {
        w.Header().Set("Connection", "close");
        w.WriteHeader(400);
        co_return;
      }
      if (rr.n == 0) break;
    }
    w.WriteHeader(200);
  });

  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  http::Options opts;
  opts.memoryBudget = budgetMiB << 20;
  opts.threads = threads;
  http::Server server("127.0.0.1:" + std::to_string(port), sink, opts);
  std::thread serving([&] {
    scribbet::base::Error err = server.ListenAndServe();
    if (!http::Server::IsServerClosed(err)) {
      std::fprintf(stderr, "engine_sink: %s\n", err.Message().c_str());
      std::exit(1);
    }
  });
  while (server.Port() == 0) std::this_thread::yield();
  std::printf("listening %d\n", server.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&quit, &sig);
  const scribbet::base::Error stopped =
      server.Shutdown(std::chrono::seconds(5));
  serving.join();
  if (stopped) {
    std::fprintf(stderr, "shutdown: %s\n", stopped.Message().c_str());
    return 1;
  }
  return 0;
}
