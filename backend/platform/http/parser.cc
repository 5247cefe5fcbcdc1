#include "backend/platform/http/parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstring>

#include "backend/platform/base/text/host.h"

namespace scribbet::http::internal {

namespace beasthttp = boost::beast::http;

namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// The first malformed escape of s: its "%" and the two bytes after it, or
// as many as there are.
std::string BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return std::string(s.substr(i, 3));
  }
  return "%";
}

bool DecodePath(std::string_view raw, Request& req, std::string& reason) {
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) {
    reason = "invalid URL escape \"" + BadEscape(raw) + "\"";
    return false;
  }
  if (pct->decoded_size() == raw.size()) {
    req.path.assign(raw);  // nothing escaped
  } else {
    pct->decode({}, boost::urls::string_token::assign_to(req.path));
  }
  return true;
}

}  // namespace

bool ValidHost(std::string_view s) {
  return base::text::ParseHostPort(s).has_value();
}

bool ParseTarget(std::string_view target, Request& req, std::string& reason) {
  req.target.assign(target);
  req.scheme.clear();
  req.host.clear();
  req.rawQuery.clear();
  req.hasQuery = false;
  if (target == "*") {
    req.rawPath.assign(1, '*');
    req.path.assign(1, '*');
    return true;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority [path].
    size_t i = 0;
    while (i < target.size() && IsSchemeChar(target[i], i == 0)) ++i;
    if (i == 0 || target.substr(i, 3) != "://") {
      reason = "invalid URI for request";
      return false;
    }
    req.scheme.assign(target.substr(0, i));
    rest = target.substr(i + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    // The authority is the request's host, so it obeys the Host field's
    // rule: no user information, a valid host, digits for the port.
    if (!ValidHost(authority)) {
      reason = "malformed host in request target";
      return false;
    }
    req.host.assign(authority);
    rest =
        end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) {
    req.hasQuery = true;
    req.rawQuery.assign(rest.substr(q + 1));
  }
  req.rawPath.assign(rawPath);
  return DecodePath(rawPath, req, reason);
}

RequestParser::RequestParser(Request& req) : req_(req) {
  // The caller bounds the head itself; bodies are bounded by the handlers.
  header_limit(UINT32_MAX);
  body_limit(boost::none);
  eager(false);
}

std::string RequestParser::Reason(const boost::system::error_code& ec) const {
  if (!reason_.empty()) return reason_;
  return ec.message();
}

void RequestParser::fail(boost::system::error_code& ec, std::string reason) {
  reason_ = std::move(reason);
  ec = beasthttp::error::bad_value;
}

void RequestParser::on_request_impl(beasthttp::verb,
                                    boost::beast::string_view method,
                                    boost::beast::string_view target,
                                    int version,
                                    boost::system::error_code& ec) {
  req_.method.assign(method);
  req_.versionMajor = version / 10;
  req_.versionMinor = version % 10;
  std::string reason;
  if (!ParseTarget(target, req_, reason)) fail(ec, std::move(reason));
}

void RequestParser::on_field_impl(beasthttp::field name,
                                  boost::beast::string_view nameText,
                                  boost::beast::string_view value,
                                  boost::system::error_code& ec) {
  if (!inHeader_) return;  // trailers of a chunked body are not kept
  switch (name) {
    case beasthttp::field::host:
      if (++hosts_ > 1) return fail(ec, "too many Host headers");
      if (!ValidHost(value)) return fail(ec, "malformed Host header");
      break;
    case beasthttp::field::transfer_encoding:
      // Only plain chunked framing is understood; anything else would leave
      // the body to be read as the next request.
      sawTE_ = true;
      if (!EqualFold(value, "chunked")) {
        return fail(ec, "unsupported transfer encoding");
      }
      break;
    case beasthttp::field::expect:
      if (EqualFold(value, "100-continue")) {
        expectContinue_ = true;
      } else if (!value.empty()) {
        badExpect_ = true;
      }
      break;
    default:
      break;
  }
  req_.headers.Add(nameText, value);
}

void RequestParser::on_header_impl(boost::system::error_code& ec) {
  inHeader_ = false;
  if (req_.versionMajor == 1 && req_.versionMinor >= 1 && hosts_ == 0) {
    return fail(ec, "missing required Host header");
  }
  if (req_.target == "*" && req_.method != "OPTIONS") {
    // Only OPTIONS may name the server as a whole.
    return fail(ec, "invalid URI for request");
  }
}

size_t RequestParser::take(std::string_view body) {
  if (discard_) {
    size_t n = std::min(body.size(), discardLimit_ - sinkUsed_);
    sinkUsed_ += n;
    return n;
  }
  size_t n = std::min(body.size(), sink_.size() - sinkUsed_);
  // Bytes parsed where they were read already sit in the sink, at or after
  // their place: moved down over the framing, or not at all.
  char* to = sink_.data() + sinkUsed_;
  if (n > 0 && to != body.data()) std::memmove(to, body.data(), n);
  sinkUsed_ += n;
  return n;
}

size_t RequestParser::on_body_impl(boost::beast::string_view body,
                                   boost::system::error_code&) {
  return take(body);
}

void RequestParser::on_chunk_header_impl(std::uint64_t size,
                                         boost::beast::string_view,
                                         boost::system::error_code&) {
  chunkLeft_ = size;
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t,
                                         boost::beast::string_view body,
                                         boost::system::error_code&) {
  size_t n = take(body);
  chunkLeft_ -= n;
  return n;
}

bool RequestParser::AtBodyData() const {
  if (!is_header_done() || is_done()) return false;
  if (chunked()) return chunkLeft_ > 0;
  return content_length_remaining().value_or(0) > 0;
}

}  // namespace scribbet::http::internal
