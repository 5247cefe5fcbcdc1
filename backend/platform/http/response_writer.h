#pragma once

// The handler's answer as the engine sends it: fields set, then a status,
// then body bytes. The head is formatted when the status is fixed; up to
// kBufferedBody body bytes are held back to learn the length, and the
// framing (response_framer.h) is fixed when the head goes out: at the first
// body bytes past that, at the first file sent, or when the handler is done.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/base/error.h"
#include "backend/platform/http/buffer_pool.h"
#include "backend/platform/http/conn_io.h"
#include "backend/platform/http/date_cache.h"
#include "backend/platform/http/http.h"
#include "backend/platform/http/response_framer.h"

namespace scribbet::http::internal {

class Writer final : public ResponseWriter {
 public:
  Writer(ConnIo& io, BufferPool& pool, DateCache& date)
      : io_(io), pool_(pool), date_(date) {}
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Awaitable<base::Error> Write(std::string_view data) override;
  Awaitable<base::Error> SendFile(int fd, int64_t offset,
                                  int64_t count) override;
  Awaitable<base::Error> SendSnapshot(FileSnapshot& snapshot) override;
  bool WroteHeader() const override { return wroteHeader_; }

  // Starts the answer of a new request.
  void Reset(bool isHead, bool http11);
  // Sends what is buffered and ends the body.
  Awaitable<base::Error> Finish();
  bool HeadSent() const { return headSent_; }
  // Gives pooled storage back while the connection is idle.
  void Release();

 private:
  // Fixes the framing and completes the head in head_.
  void buildHead(bool finished);
  Awaitable<base::Error> flush(std::string_view data, bool finished);
  // The checks before body bytes of a file or a snapshot: the result to
  // give back at once (an error, or nothing to send), or none to go on.
  std::optional<base::Error> admit(int64_t count);
  // Sends count bytes of the file fd from offset, or of the snapshot whose
  // pipe fd is, after the head if it has not gone yet.
  Awaitable<base::Error> sendFileBody(int fd, int64_t offset, int64_t count,
                                      FileSnapshot* snapshot);
  // Sends data as body bytes of an answer whose head has gone.
  Awaitable<base::Error> sendBody(std::string_view data);

  ConnIo& io_;
  BufferPool& pool_;
  DateCache& date_;
  Headers header_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool isHead_ = false;
  bool http11_ = true;
  int64_t declared_ = -1;  // the handler's Content-Length
  int64_t written_ = 0;    // body bytes the handler wrote
  Framing framing_ = Framing::kNone;
  bool hasDate_ = false;        // the handler set Date
  bool hasConnection_ = false;  // the handler set Connection
  std::string connection_;      // and its value
  std::string head_;
  std::string body_;  // buffered body bytes, before the head is sent
};

}  // namespace scribbet::http::internal
