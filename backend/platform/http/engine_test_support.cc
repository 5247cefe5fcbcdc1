#include "backend/platform/http/engine_test_support.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace scribbet::http::testing {

namespace asio = boost::asio;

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

struct Hold::Waiter {
  explicit Waiter(asio::any_io_executor ex)
      : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

Awaitable<> Hold::Wait() {
  Waiter waiter(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (released_) co_return;
    waiters_.push_back(&waiter);
    ++entered_;
  }
  cv_.notify_all();
  boost::system::error_code ec;
  co_await waiter.timer.async_wait(
      asio::redirect_error(asio::use_awaitable, ec));
}

bool Hold::AwaitEntered(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return entered_ >= n; });
}

void Hold::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  // Each wait ends on its own thread; until then its timer is alive.
  for (Waiter* w : waiters_) {
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
  waiters_.clear();
}

void EngineTest::Start(Options opts) {
  if (opts.threads == 0) opts.threads = 2;
  server_ = std::make_unique<Server>("127.0.0.1:0", handler_, opts);
  ASSERT_FALSE(server_->Listen());
  thread_ = std::thread([this] { result_ = server_->Serve(); });
}

void EngineTest::TearDown() {
  events_.hold.Release();
  if (!server_) return;
  (void)server_->Shutdown(5s);
  if (thread_.joinable()) thread_.join();
  EXPECT_TRUE(Server::IsServerClosed(result_)) << result_.Message();
}

}  // namespace scribbet::http::testing
