#pragma once

// Request parsing: Beast's HTTP/1 parser with our own field storage and the
// checks Beast leaves out (Host, Transfer-Encoding, the target's escapes).

// GCC's -Wmaybe-uninitialized misfires on Beast's boost::optional use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "backend/platform/http/http.h"

namespace scribbet::http::internal {

// Whether s is a valid Host field value: uri-host [ ":" port ], where the
// host is an IP-literal in brackets, an IPv4 address or a reg-name, and the
// port digits; and, since it names the host of an http URI, not empty.
bool ValidHost(std::string_view s);

// Splits a request-target into the request's target fields: origin form
// ("/p?q"), absolute form ("http://host/p?q") or "*". Decodes the path.
// Returns false with reason set when the target is malformed.
bool ParseTarget(std::string_view target, Request& req, std::string& reason);

// One request: the head goes into a Request, body bytes into the sink the
// caller provides before each put(). Field values are stored whole, so no
// limit other than the caller's head limit applies; the caller also bounds
// what a chunk-size line or the trailers may take, which Beast leaves open.
// Made afresh per request.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req);

  // Why the head was rejected: our reason, else Beast's message.
  std::string Reason(const boost::system::error_code& ec) const;

  // Body bytes of the next put() go to out (at most its size).
  void SetSink(std::span<char> out) {
    sink_ = out;
    sinkUsed_ = 0;
    discard_ = false;
  }
  // Up to limit body bytes of the next put() are dropped and counted.
  void SetDiscard(size_t limit) {
    sink_ = {};
    sinkUsed_ = 0;
    discard_ = true;
    discardLimit_ = limit;
  }
  size_t SinkUsed() const { return sinkUsed_; }
  // Whether the bytes that come next are body data, not framing: bytes read
  // straight into a sink can then be parsed where they lie (SetSink over
  // them), the data moving down over any framing that follows.
  bool AtBodyData() const;

  bool expectContinue() const { return expectContinue_; }
  bool badExpect() const { return badExpect_; }
  bool sawTransferEncoding() const { return sawTE_; }

 private:
  void on_request_impl(boost::beast::http::verb,
                       boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field name,
                     boost::beast::string_view nameText,
                     boost::beast::string_view value,
                     boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body,
                      boost::system::error_code&) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            boost::system::error_code&) override;
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::system::error_code&) override;
  void on_finish_impl(boost::system::error_code&) override {}

  size_t take(std::string_view body);
  void fail(boost::system::error_code& ec, std::string reason);

  Request& req_;
  std::string reason_;
  std::span<char> sink_;
  size_t sinkUsed_ = 0;
  bool discard_ = false;
  size_t discardLimit_ = 0;
  bool inHeader_ = true;
  int hosts_ = 0;
  bool expectContinue_ = false;
  bool badExpect_ = false;
  bool sawTE_ = false;
  uint64_t chunkLeft_ = 0;  // data bytes left in the current chunk
};

}  // namespace scribbet::http::internal
