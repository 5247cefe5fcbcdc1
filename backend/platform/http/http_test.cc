#include "backend/platform/http/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "backend/platform/http/recorder.h"

namespace scribbet::http {
namespace {

TEST(ReadAll, Limits) {
  struct Case {
    std::string data;
    int64_t length;  // as announced; -1 unknown
    size_t limit;
    std::string want;  // the body, or the error text
    bool ok;
  };
  std::string big(100000, 'b');
  const Case cases[] = {
      {"", 0, 10, "", true},
      {"hello", 5, 5, "hello", true},
      {"hello", -1, 5, "hello", true},
      {big, -1, big.size(), big, true},
      {"hello!", 6, 5, "request body too large", false},
      {"hello!", -1, 5, "request body too large", false},
      {big, -1, big.size() - 1, "request body too large", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.data.substr(0, 10) + " limit " + std::to_string(tc.limit));
    StringBody body(tc.data, {}, tc.length);
    base::Result<std::string> r = RunSync(ReadAll(body, tc.limit));
    EXPECT_EQ(r.Ok(), tc.ok);
    EXPECT_EQ(r.Ok() ? *r : r.Err().Message(), tc.want);
    if (!tc.ok) {
      EXPECT_TRUE(r.Err().Is(base::ErrorKind::kTooLarge));
    }
  }
}

// A body that hands out at most piece bytes a read, and records how much
// room each read was given.
class PieceBody final : public Body {
 public:
  PieceBody(std::string data, size_t piece, int64_t length)
      : data_(std::move(data)), piece_(piece), length_(length) {}
  Awaitable<ReadResult> Read(std::span<char> buf) override {
    rooms.push_back(buf.size());
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return ReadResult{n, {}};
  }
  int64_t Length() const override { return length_; }
  std::vector<size_t> rooms;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
  int64_t length_;
};

TEST(ReadAll, TakesMemoryAsBytesComeNotAsTheLengthClaims) {
  // 30 MiB announced, 10 bytes sent: the first buffer is small.
  PieceBody claim("0123456789", 4096, 30 << 20);
  base::Result<std::string> r = RunSync(ReadAll(claim, 32 << 20));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(*r, "0123456789");
  EXPECT_LE(claim.rooms.front(), 16u * 1024 + 1);
  // A long body in small pieces arrives whole, in a buffer that doubled.
  std::string big;
  for (int i = 0; i < 3 << 20; ++i) big.push_back(static_cast<char>(i % 251));
  PieceBody pieces(big, 1000, -1);
  r = RunSync(ReadAll(pieces, 4 << 20));
  ASSERT_TRUE(r.Ok());
  EXPECT_TRUE(*r == big);
  size_t grew = 0;
  for (size_t i = 1; i < pieces.rooms.size(); ++i) {
    if (pieces.rooms[i] > pieces.rooms[i - 1]) ++grew;
  }
  EXPECT_LE(grew, 10u);  // 16 KiB doubled to 4 MiB
}

TEST(ReadAll, PassesOnTheBodysError) {
  StringBody body("abc", base::Error("unexpected EOF"), 10);
  base::Result<std::string> r = RunSync(ReadAll(body, 100));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "unexpected EOF");
}

}  // namespace
}  // namespace scribbet::http
