/*
 * Checks Error and Result from the caller's side: the text and kind an errno value gives, and what
 * a Result offers on success and on failure. The Result tests use a type that counts its
 * constructions, which shows whether a failure builds a value. That count is static and outlives
 * each test, so the test reading it starts from zero and compares with a snapshot.
 */
#include "backend/platform/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

namespace scribbet::base {
namespace {

TEST(ErrorTest, DefaultIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.Ok());
}

TEST(ErrorTest, DescriptionsAreLowerCase) {
  EXPECT_EQ(ErrnoDescription(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoDescription(EIO), "input/output error");
  EXPECT_EQ(ErrnoDescription(EADDRINUSE), "address already in use");
  EXPECT_EQ(Error::PathError("open", "data/a.md", EISDIR).Message(),
            "open data/a.md: is a directory");
  EXPECT_EQ(Error::PathError("open", "data/a.md", EISDIR).Errno(), EISDIR);
}

TEST(ErrorTest, ErrnoValuesCarryTheirKind) {
  // ENOENT and ENOTDIR share one kind, while EIO falls to kOther.
  const std::pair<int, ErrorKind> cases[] = {
      {ENOENT, ErrorKind::kNotFound},   {ENOTDIR, ErrorKind::kNotFound},
      {EACCES, ErrorKind::kPermission}, {EISDIR, ErrorKind::kIsDirectory},
      {ENOSPC, ErrorKind::kNoSpace},    {EPIPE, ErrorKind::kBrokenPipe},
      {ECONNRESET, ErrorKind::kReset},  {EIO, ErrorKind::kOther},
  };
  for (const auto& [err, kind] : cases) {
    // Names the errno in a failure message, since all cases fail at the same two lines.
    SCOPED_TRACE(err);
    EXPECT_TRUE(Error::FromErrno(err).Is(kind));
    EXPECT_TRUE(Error::PathError("open", "a", err).Is(kind));
  }
  // No error is of no kind, and a plain message is of the kind kOther.
  EXPECT_FALSE(Error().Is(ErrorKind::kOther));
  EXPECT_TRUE(Error("x").Is(ErrorKind::kOther));
  EXPECT_TRUE(Error(ErrorKind::kEof, "unexpected EOF").Is(ErrorKind::kEof));
}

// A type with no default constructor that counts the objects made of it.
struct Counted {
  // Raised by all three constructors, moves included, and not lowered on destruction: it counts
  // constructions, not live objects.
  static inline int made = 0;
  explicit Counted(std::string v) : value(std::move(v)) { ++made; }
  Counted(const Counted& o) : value(o.value) { ++made; }
  Counted(Counted&& o) noexcept : value(std::move(o.value)) { ++made; }
  std::string value;
};

TEST(ResultTest, HoldsATypeWithoutADefaultConstructor) {
  Counted::made = 0;
  Result<Counted> ok(Counted("seven"));
  // Asserted, not just expected, because Value() on a failure would end the whole test process.
  ASSERT_TRUE(ok.Ok());
  EXPECT_FALSE(ok.Err());
  EXPECT_EQ(ok.Value().value, "seven");
  EXPECT_EQ(ok->value, "seven");
  ok->value = "eight";
  EXPECT_EQ((*ok).value, "eight");
  // Reading through a const reference picks the const forms of the operators.
  const Result<Counted>& view = ok;
  EXPECT_EQ(view->value, "eight");
  EXPECT_EQ((*view).value, "eight");

  // A failure makes no T at all.
  const int before = Counted::made;
  Result<Counted> failed(Error(ErrorKind::kNotFound, "gone"));
  EXPECT_FALSE(failed.Ok());
  EXPECT_TRUE(failed.Err().Is(ErrorKind::kNotFound));
  EXPECT_EQ(failed.Err().Message(), "gone");
  EXPECT_EQ(Counted::made, before);
}

TEST(ResultTest, MoveOnlyValues) {
  Result<std::unique_ptr<int>> r(std::make_unique<int>(3));
  ASSERT_TRUE(r.Ok());
  // A unique_ptr cannot be copied, so this compiles only while Value() gives non-const access to
  // it.
  std::unique_ptr<int> taken = std::move(r.Value());
  EXPECT_EQ(*taken, 3);
}

// "No error" has no value to give either: the Result is a failure.
TEST(ResultTest, MadeFromNoErrorIsAFailure) {
  // Braces are needed: with parentheses this would declare a function named r.
  Result<int> r{Error()};
  EXPECT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err());
  EXPECT_EQ(r.Err().Message(), "no value and no error");
}

TEST(ResultDeathTest, ValueOfAFailureEndsTheProcess) {
  Result<Counted> failed(Error("open a.md: no such file or directory"));
  // The statement runs in a child process, and the pattern may match any part of its stderr, so
  // the message's end can be left out.
  EXPECT_DEATH(static_cast<void>(failed.Value()),
               "value of a failed result: open a.md: no such file");
}

}  // namespace
}  // namespace scribbet::base
