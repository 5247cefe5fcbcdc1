/*
 * Checks two helpers against known answers: the port probe against a real listening socket, before
 * and after it closes, and the pattern matcher against a table of texts and patterns.
 */
#include "backend/testing/support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace scribbet::test {
namespace {

TEST(PortTakenTest, AListenerHoldsItsPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialiser, so the kernel picks a free one, which getsockname
  // reads back below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  EXPECT_TRUE(PortTaken(port));
  ::close(fd);
  EXPECT_FALSE(PortTaken(port));
}

TEST(HasShapeTest, Table) {
  const struct {
    const char* text;
    const char* pattern;
    bool want;
  } cases[] = {
      {"2023/11/14 22:13:20 ", "####/##/## ##:##:## ", true},
      {"2023/11/14 22:13:2x ", "####/##/## ##:##:## ", false},
      {"2023-11-14 22:13:20 ", "####/##/## ##:##:## ", false},
      {"\"09af\"", "\"%%%%\"", true},
      {"\"09aF\"", "\"%%%%\"", false},
      {"\"09ag\"", "\"%%%%\"", false},
      {"12", "###", false},
      {"123", "##", false},
      {"", "", true},
      {"#%", "##", false},
  };
  // In the last row '#' is a wildcard only in the pattern; in the text it is no digit, so "#%"
  // fails "##".
  for (const auto& c : cases)
    EXPECT_EQ(HasShape(c.text, c.pattern), c.want)
        << c.text << " ~ " << c.pattern;
}

}  // namespace
}  // namespace scribbet::test
