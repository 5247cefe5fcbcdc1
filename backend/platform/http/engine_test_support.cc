/*
 * Runs the server under test on loopback and gives tests counts, error lists and a hold to
 * synchronise with its handlers. The fixture makes a TestServer, listens, then serves on a
 * background thread, while handlers record into the fixture's events under each helper's own
 * mutex. Stopping releases the hold first, then shuts the server down and joins the thread, and
 * reads what Serve returned only after that join.
 */
#include "backend/platform/http/engine_test_support.h"

#include <optional>
#include <thread>
#include <utility>

#include "backend/platform/http/engine_test_handler.h"
#include "backend/platform/http/server.h"

namespace scribbet::http::testing {

std::string Num(int64_t v) { return std::to_string(v); }

void Tally::Add() {
  {
    std::lock_guard lock(mu_);
    ++n_;
  }
  cv_.notify_all();
}

int Tally::Get() {
  std::lock_guard lock(mu_);
  return n_;
}

bool Tally::WaitFor(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return n_ >= n; });
}

void Errors::Add(base::Error err) {
  std::lock_guard lock(mu_);
  errors_.push_back(std::move(err));
}

std::vector<base::Error> Errors::All() {
  std::lock_guard lock(mu_);
  return errors_;
}

bool Hold::Park(std::function<void()> resume) {
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that Release takes, so a handler is either refused here or has its
    // callback in the list that Release swaps out; none is left waiting.
    if (released_) return false;
    resumes_.push_back(std::move(resume));
    ++entered_;
  }
  cv_.notify_all();
  return true;
}

bool Hold::AwaitEntered(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return entered_ >= n; });
}

void Hold::Release() {
  std::vector<std::function<void()>> resumes;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    resumes.swap(resumes_);
  }
  // Run with mu_ let go, so that a callback may use the hold again without deadlock. Each runs
  // once: a second Release finds the list empty.
  for (auto& resume : resumes) resume();
}

struct TestServer::Impl {
  Impl(std::string addr, Events& e, Options opts)
      : events(e),
        handler(MakeTestHandler(e)),
        server(std::move(addr), *handler, opts) {}
  Events& events;
  // The server is built on *handler, so this is declared before it: made first, destroyed after
  // it.
  std::unique_ptr<Handler> handler;
  Server server;
  std::thread thread;
  std::optional<base::Error> result;
};

TestServer::TestServer(std::string addr, Events& events, Options opts)
    : impl_(std::make_unique<Impl>(std::move(addr), events, opts)) {}

TestServer::~TestServer() { (void)Stop(); }

base::Error TestServer::Listen() { return impl_->server.Listen(); }

base::Error TestServer::Serve() { return impl_->server.Serve(); }

void TestServer::ServeInBackground() {
  impl_->thread = std::thread([this] { impl_->result = Serve(); });
}

base::Error TestServer::Shutdown(std::chrono::steady_clock::duration timeout) {
  return impl_->server.Shutdown(timeout);
}

base::Error TestServer::Stop() {
  // Parked handlers must go on first, or Shutdown would be waiting for requests that cannot
  // finish.
  impl_->events.hold.Release();
  (void)Shutdown(5s);
  // The join orders the background thread's write of result before the read below. A later call,
  // such as the destructor's, skips it and gives the same result.
  if (impl_->thread.joinable()) impl_->thread.join();
  return impl_->result.value_or(base::Error());
}

int TestServer::Port() const { return impl_->server.Port(); }

void EngineTest::Make(Options opts) {
  if (opts.threads == 0) opts.threads = 2;
  // Port 0 lets the kernel pick a free port, so tests must ask port() for it.
  server_ = std::make_unique<TestServer>("127.0.0.1:0", events_, opts);
}

void EngineTest::Start(Options opts) {
  Make(opts);
  ASSERT_FALSE(server_->Listen());
  server_->ServeInBackground();
  serving_ = true;
}

void EngineTest::TearDown() {
  if (!server_) return;
  base::Error result = server_->Stop();
  // After Make alone no background Serve has run, and Stop gives an empty error that would fail
  // this check.
  if (serving_) {
    EXPECT_TRUE(IsServerClosed(result)) << result.Message();
  }
}

}  // namespace scribbet::http::testing
