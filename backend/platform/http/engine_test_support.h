#pragma once

// What the engine's socket tests share: a server on loopback run by the
// fixture, the handler whose path picks a behaviour, a hold that keeps
// handlers waiting until the test lets them go, and a count to await.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/integration/support.h"
#include "backend/platform/http/http.h"
#include "backend/platform/http/server.h"

namespace scribbet::http::testing {

using namespace std::chrono_literals;
using integration::Conn;
using integration::ParseResponse;
using integration::Response;

std::string Num(int64_t v);

// A count that tests wait on instead of sleeping.
class Tally {
 public:
  void Add();
  int Get();
  // Waits until the count reaches n; false when timeout passed first.
  bool WaitFor(int n, std::chrono::milliseconds timeout = 10s);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Keeps handlers waiting until Release. A handler that awaits Wait after
// the release goes on at once.
class Hold {
 public:
  Awaitable<> Wait();
  // Waits until n handlers are waiting; false when timeout passed first.
  bool AwaitEntered(int n = 1, std::chrono::milliseconds timeout = 10s);
  void Release();

 private:
  struct Waiter;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Waiter*> waiters_;
  int entered_ = 0;
  bool released_ = false;
};

// Errors kept for a test to look at.
class Errors {
 public:
  void Add(base::Error err);
  std::vector<base::Error> All();

 private:
  std::mutex mu_;
  std::vector<base::Error> errors_;
};

// What the test handler met, for the tests to await.
struct Events {
  Tally sendFileErrors;  // failed SendFile and SendSnapshot calls
  Errors sendErrors;     // and their errors
  Tally answered;        // requests answered by /size
  Hold hold;             // where /hold waits
};

// The handler of the socket tests; the request's path picks what it does.
Awaitable<> Serve(Events& events, ResponseWriter& w, Request& r);

class EngineTest : public ::testing::Test {
 protected:
  // Listens on 127.0.0.1 with opts (2 threads unless set), and serves on a
  // thread of the fixture's.
  void Start(Options opts = {});
  void TearDown() override;
  int port() const { return server_->Port(); }
  Response Get(std::string_view request) {
    return ParseResponse(integration::Exchange(port(), request));
  }

  Events events_;
  HandlerFunc handler_{
      [this](ResponseWriter& w, Request& r) { return Serve(events_, w, r); }};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  base::Error result_;
};

}  // namespace scribbet::http::testing
