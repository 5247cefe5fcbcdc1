/*
 * Table-driven tests of FrameResponse and HasToken, with no socket or Writer involved. A row of
 * the first table starts from Finished, lets With alter a few facts, and pairs the result with the
 * whole ResponseFraming expected for it. The loop at the end passes the facts to FrameResponse and
 * compares field by field. The second test feeds field values and a token straight to HasToken.
 */
#include "backend/platform/http/response_framer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace scribbet::http::internal {
namespace {

using CF = ConnectionField;

// The rows fill want by position: framing, the Content-Length to add, whether the connection ends,
// and which Connection field goes out.
struct Case {
  std::string name;
  ResponseFacts facts;
  ResponseFraming want;
};

// Facts of a GET on HTTP/1.1 that finished with n body bytes.
ResponseFacts Finished(int64_t n) {
  // What is not set here keeps its default: status 200, GET, HTTP/1.1, no declared length, no
  // Connection value, not closing.
  ResponseFacts f;
  f.written = n;
  f.finished = true;
  return f;
}

// Takes the facts by value, so change alters a copy and the result can be used directly in the
// table's initializer.
template <class F>
ResponseFacts With(ResponseFacts f, F change) {
  change(f);
  return f;
}

TEST(ResponseFramerTest, Table) {
  const Case cases[] = {
      // Bodies of GET.
      {"finished within the buffer",
       Finished(5),
       {Framing::kLength, 5, false, CF::kNone}},
      {"finished empty", Finished(0), {Framing::kLength, 0, false, CF::kNone}},
      {"past the buffer, HTTP/1.1",
       With(Finished(3000), [](auto& f) { f.finished = false; }),
       {Framing::kChunked, -1, false, CF::kNone}},
      {"past the buffer, HTTP/1.0 kept alive",
       With(Finished(3000),
            [](auto& f) {
              // HTTP/1.0 has no chunks, so with the length unknown the end of the connection must
              // mark the end of the body: close turns true though nothing asked for it.
              f.finished = false;
              f.http11 = false;
            }),
       {Framing::kUntilClose, -1, true, CF::kNone}},
      {"handler's length, not finished",
       With(Finished(100),
            [](auto& f) {
              // The framing is by length, yet contentLength is -1: that member is a field to add,
              // and the handler's own 3000 already stands in the head.
              f.finished = false;
              f.declared = 3000;
            }),
       {Framing::kLength, -1, false, CF::kNone}},
      // HTTP/1.0.
      {"HTTP/1.0 kept alive",
       With(Finished(5), [](auto& f) { f.http11 = false; }),
       {Framing::kLength, 5, false, CF::kKeepAlive}},
      {"HTTP/1.0 closing",
       With(Finished(5),
            [](auto& f) {
              // Closing is the default of HTTP/1.0, so the answer ends the connection without a
              // Connection field.
              f.http11 = false;
              f.closing = true;
            }),
       {Framing::kLength, 5, true, CF::kNone}},
      // HEAD: the fields of the GET, no body.
      {"HEAD measured",
       With(Finished(5), [](auto& f) { f.head = true; }),
       {Framing::kNone, 5, false, CF::kNone}},
      {"HEAD of nothing",
       With(Finished(0), [](auto& f) { f.head = true; }),
       {Framing::kNone, -1, false, CF::kNone}},
      {"HEAD of the buffer exactly",
       With(Finished(2048), [](auto& f) { f.head = true; }),
       {Framing::kNone, 2048, false, CF::kNone}},
      {"HEAD past the buffer",
       With(Finished(2049), [](auto& f) { f.head = true; }),
       {Framing::kNone, -1, false, CF::kNone}},
      {"HEAD, head sent early",
       With(Finished(3000),
            [](auto& f) {
              // The same GET would be chunked; a HEAD has no body to frame, so the framing is
              // kNone and no length is known to add.
              f.head = true;
              f.finished = false;
            }),
       {Framing::kNone, -1, false, CF::kNone}},
      {"HEAD with the handler's length",
       With(Finished(0),
            [](auto& f) {
              // The declared 10 wins over the 0 bytes written, so no second Content-Length is
              // added.
              f.head = true;
              f.declared = 10;
            }),
       {Framing::kNone, -1, false, CF::kNone}},
      {"HEAD on HTTP/1.0 past the buffer",
       With(Finished(3000),
            [](auto& f) {
              // Unlike the GET on HTTP/1.0 above, no body needs an end here, so the connection can
              // stay and says so with keep-alive.
              f.head = true;
              f.finished = false;
              f.http11 = false;
            }),
       {Framing::kNone, -1, false, CF::kKeepAlive}},
      // Statuses without a body.
      {"204",
       With(Finished(0), [](auto& f) { f.status = 204; }),
       {Framing::kNone, -1, false, CF::kNone}},
      {"304 unfinished",
       With(Finished(0),
            [](auto& f) {
              // An unfinished 200 would be chunked; a 304 stays without a body whether the handler
              // is done or not.
              f.status = 304;
              f.finished = false;
            }),
       {Framing::kNone, -1, false, CF::kNone}},
      // The handler's Connection field.
      {"handler closes",
       With(Finished(2), [](auto& f) { f.connection = "close"; }),
       {Framing::kLength, 2, true, CF::kHandlers}},
      {"handler closes among other tokens, any case",
       With(Finished(2), [](auto& f) { f.connection = "keep-alive , Close"; }),
       {Framing::kLength, 2, true, CF::kHandlers}},
      {"handler's other value is kept",
       With(Finished(2), [](auto& f) { f.connection = "keep-alive"; }),
       {Framing::kLength, 2, false, CF::kHandlers}},
      {"a token that only starts with close",
       With(Finished(2), [](auto& f) { f.connection = "closed"; }),
       {Framing::kLength, 2, false, CF::kHandlers}},
      {"closing replaces the handler's other value",
       With(Finished(2),
            [](auto& f) {
              // The handler's keep-alive contradicts the closing, so the engine's own close takes
              // its place.
              f.connection = "keep-alive";
              f.closing = true;
            }),
       {Framing::kLength, 2, true, CF::kClose}},
      {"HTTP/1.0 closing keeps the handler's close",
       With(Finished(2),
            [](auto& f) {
              // Closing alone gives no field on HTTP/1.0, but a handler's value that agrees is
              // still sent.
              f.http11 = false;
              f.closing = true;
              f.connection = "close";
            }),
       {Framing::kLength, 2, true, CF::kHandlers}},
      {"HTTP/1.0 kept alive by the handler",
       With(Finished(2),
            [](auto& f) {
              f.http11 = false;
              f.connection = "keep-alive";
            }),
       {Framing::kLength, 2, false, CF::kHandlers}},
      // Shutting down: every answer closes.
      {"shutting down",
       With(Finished(2), [](auto& f) { f.shuttingDown = true; }),
       {Framing::kLength, 2, true, CF::kClose}},
      {"shutting down on HTTP/1.0",
       With(Finished(2),
            [](auto& f) {
              f.shuttingDown = true;
              f.http11 = false;
            }),
       {Framing::kLength, 2, true, CF::kNone}},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output; comparing the members one at a time then shows which of
    // them differs.
    SCOPED_TRACE(c.name);
    ResponseFraming got = FrameResponse(c.facts);
    EXPECT_EQ(got.framing, c.want.framing);
    EXPECT_EQ(got.contentLength, c.want.contentLength);
    EXPECT_EQ(got.close, c.want.close);
    EXPECT_EQ(got.connection, c.want.connection);
  }
}

TEST(ResponseFramerTest, HasToken) {
  // The token must fill a whole element between commas: blanks around it and empty elements are
  // passed over, while "closed" and "clo se" do not match.
  const struct {
    std::string_view value, token;
    bool want;
  } cases[] = {
      {"close", "close", true},
      {"CLOSE", "close", true},
      {" \tclose\t ", "close", true},
      {"upgrade, close", "close", true},
      {"upgrade,close,", "close", true},
      {"closed", "close", false},
      {"clo se", "close", false},
      {"", "close", false},
      {",", "close", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasToken(c.value, c.token), c.want) << '"' << c.value << '"';
  }
}

}  // namespace
}  // namespace scribbet::http::internal
