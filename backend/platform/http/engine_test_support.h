#pragma once

// What the engine's socket tests share: a server of the test handler on
// loopback, the handler whose path picks a behaviour, a hold that keeps
// handlers waiting until the test lets them go, and counts to await. The
// tests see the server through TestServer, so that they compile without the
// engine's headers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/testing/support.h"
#include "backend/platform/base/error.h"
#include "backend/platform/http/options.h"

namespace scribbet::http::testing {

using namespace std::chrono_literals;
using integration::Conn;
using integration::ParseResponse;
using integration::Response;

std::string Num(int64_t v);

// The engine's answer to a head or body that came too slowly.
inline constexpr std::string_view kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n408 Request Timeout";

// Whether err is the one Serve returns after a shutdown.
inline bool IsServerClosed(const base::Error& err) {
  return err.Is(base::ErrorKind::kClosed);
}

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

// Errors kept for a test to look at.
class Errors {
 public:
  void Add(base::Error err);
  std::vector<base::Error> All();

 private:
  std::mutex mu_;
  std::vector<base::Error> errors_;
};

// Keeps handlers waiting until Release.
class Hold {
 public:
  // For a handler: resume is called once the hold is released. False when
  // it was released already: the handler goes on at once.
  bool Park(std::function<void()> resume);
  // Waits until n handlers have parked; false when timeout passed first.
  bool AwaitEntered(int n = 1, std::chrono::milliseconds timeout = 10s);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> resumes_;
  int entered_ = 0;
  bool released_ = false;
};

// What the test handler met, for the tests to await.
struct Events {
  Tally sendFileErrors;  // failed SendFile and SendSnapshot calls
  Errors sendErrors;     // and their errors
  Errors bodyErrors;     // failed body reads of /echo
  Tally streamed;        // pieces /stream wrote
  Tally left;            // clients /gone saw leave
  Tally stayed;          // and those it did not
  Tally answered;        // requests answered by /size
  Hold hold;             // where /hold waits
};

// The engine serving the test handler, which records into events.
class TestServer {
 public:
  TestServer(std::string addr, Events& events, Options opts = {});
  // Releases the hold, shuts down and waits for Serve to return.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  base::Error Listen();
  base::Error Serve();
  // Serve on a thread of its own; Stop gives its result.
  void ServeInBackground();
  base::Error Shutdown(std::chrono::steady_clock::duration timeout);
  // Shuts down (5 s), then waits for the background Serve and gives what
  // it returned.
  base::Error Stop();
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class EngineTest : public ::testing::Test {
 protected:
  // Listens on 127.0.0.1 with opts (2 threads unless set), and serves in
  // the background.
  void Start(Options opts = {});
  // Makes the server without listening.
  void Make(Options opts = {});
  void TearDown() override;
  int port() const { return server_->Port(); }
  Response Get(std::string_view request) {
    return ParseResponse(integration::Exchange(port(), request));
  }

  Events events_;
  std::unique_ptr<TestServer> server_;
  bool serving_ = false;
};

}  // namespace scribbet::http::testing
