#include "backend/platform/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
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
  const std::pair<int, ErrorKind> cases[] = {
      {ENOENT, ErrorKind::kNotFound},   {ENOTDIR, ErrorKind::kNotFound},
      {EACCES, ErrorKind::kPermission}, {EISDIR, ErrorKind::kIsDirectory},
      {ENOSPC, ErrorKind::kNoSpace},    {EPIPE, ErrorKind::kBrokenPipe},
      {ECONNRESET, ErrorKind::kReset},  {EIO, ErrorKind::kOther},
  };
  for (const auto& [err, kind] : cases) {
    SCOPED_TRACE(err);
    EXPECT_TRUE(Error::FromErrno(err).Is(kind));
    EXPECT_TRUE(Error::PathError("open", "a", err).Is(kind));
  }
  // No error is of no kind, and a plain message is of the kind kOther.
  EXPECT_FALSE(Error().Is(ErrorKind::kOther));
  EXPECT_TRUE(Error("x").Is(ErrorKind::kOther));
  EXPECT_TRUE(Error(ErrorKind::kEof, "unexpected EOF").Is(ErrorKind::kEof));
}

}  // namespace
}  // namespace scribbet::base
