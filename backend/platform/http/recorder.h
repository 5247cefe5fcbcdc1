#pragma once

// Test doubles for handlers: a response writer that records the answer, a
// body made of fixed text, and a way to run an awaitable to completion.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "backend/platform/http/http.h"

namespace scribbet::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return pending_; }
  void WriteHeader(int status) override {
    if (wrote_) return;
    wrote_ = true;
    code = status;
    headers = pending_;
  }
  Awaitable<base::Error> Write(std::string_view data) override {
    if (!wrote_) WriteHeader(200);
    ++writes;
    body.append(data);
    co_return base::Error();
  }
  Awaitable<base::Error> SendFile(int fd, int64_t offset,
                                  int64_t count) override;
  Awaitable<base::Error> SendSnapshot(FileSnapshot& snapshot) override;
  bool WroteHeader() const override { return wrote_; }

  int code = 200;   // the status written (200 when none was)
  Headers headers;  // the headers as fixed by WriteHeader
  std::string body;
  int writes = 0;  // number of Write calls

 private:
  Headers pending_;
  bool wrote_ = false;
};

// A body of fixed bytes, optionally failing with err after them.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data, base::Error err = {},
                      int64_t length = -2)
      : data_(std::move(data)),
        err_(std::move(err)),
        length_(length == -2 ? static_cast<int64_t>(data_.size()) : length) {}
  Awaitable<ReadResult> Read(std::span<char> buf) override;
  int64_t Length() const override { return length_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  base::Error err_;
  int64_t length_;
};

// Runs an awaitable on a private io_context until it completes; an
// exception it throws is rethrown here.
template <class T>
T RunSync(Awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // T need not be default-constructible: the result is stored by a wrapper.
  auto store = [](Awaitable<T> inner, std::optional<T>& dst) -> Awaitable<> {
    dst.emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(io, store(std::move(a), out),
                        [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void RunSync(Awaitable<void> a) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(a),
                        [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace scribbet::http
