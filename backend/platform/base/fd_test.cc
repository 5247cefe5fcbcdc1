#include "backend/platform/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

namespace scribbet::base {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read.Reset(p[0]);
    write.Reset(p[1]);
  }
};

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(UniqueFdTest, ClosesWhatItOwnsOnce) {
  int raw;
  {
    Pipe p;
    raw = p.read.Get();
    ASSERT_TRUE(IsOpen(raw));
    UniqueFd moved = std::move(p.read);
    EXPECT_FALSE(p.read);
    EXPECT_EQ(moved.Get(), raw);
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  Pipe p;
  const int kept = p.write.Release();
  EXPECT_FALSE(p.write);
  p.write.Reset();
  EXPECT_TRUE(IsOpen(kept));
  const int old = p.read.Get();
  p.read.Reset(kept);
  EXPECT_FALSE(IsOpen(old));
  EXPECT_EQ(p.read.Get(), kept);
}

// More than a pipe holds, so every write but the last is partial and the
// pipe is full in between: that is a failure by default, or waited out
// until the reader has made room. Either way each byte is written once, in
// order.
TEST(WriteAllTest, PartialWritesAndAFullPipe) {
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 131 % 251);
  {
    Pipe p;
    ASSERT_EQ(::fcntl(p.write.Get(), F_SETFL, O_NONBLOCK), 0);
    const Error err = WriteAll(p.write.Get(), data);
    EXPECT_EQ(err.Errno(), EAGAIN);
    EXPECT_EQ(err.Message(), "resource temporarily unavailable");
    p.write.Reset();
    const std::string got = ReadToEnd(p.read.Get());
    EXPECT_FALSE(got.empty());
    EXPECT_TRUE(data.starts_with(got)) << got.size();
  }
  Pipe p;
  ASSERT_EQ(::fcntl(p.write.Get(), F_SETFL, O_NONBLOCK), 0);
  std::string got;
  std::thread reader([&] { got = ReadToEnd(p.read.Get()); });
  const Error err = WriteAll(p.write.Get(), data, WhenFull::kWait);
  p.write.Reset();
  reader.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(got == data) << got.size();
}

TEST(WriteAllTest, Failures) {
  const struct {
    const char* path;  // nullptr: a descriptor that is not open
    std::string message;
    int err;
  } cases[] = {
      {nullptr, "bad file descriptor", EBADF},
      {"/dev/full", "no space left on device", ENOSPC},
  };
  for (const auto& c : cases) {
    UniqueFd fd(c.path ? ::open(c.path, O_WRONLY | O_CLOEXEC) : -1);
    ASSERT_TRUE(c.path == nullptr || fd) << c.path;
    const Error err = WriteAll(fd.Get(), "bytes");
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(err.Errno(), c.err);
    // Nothing to write is no write at all.
    EXPECT_FALSE(WriteAll(fd.Get(), ""));
  }
}

}  // namespace
}  // namespace scribbet::base
