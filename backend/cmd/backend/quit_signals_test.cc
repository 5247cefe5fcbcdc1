#include "backend/cmd/backend/quit_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace scribbet::backend {
namespace {

// Reads one byte from fd; 0 when the other end closed.
char ReadByte(int fd) {
  char b = 0;
  while (::read(fd, &b, 1) < 0 && errno == EINTR) {
  }
  return b;
}

void WriteByte(int fd, char b) { ASSERT_EQ(::write(fd, &b, 1), 1); }

// A child process that gets SIGTERM twice: the first is taken by Wait, the
// second, while the child goes on, is absorbed. A thread the child started
// after the QuitSignals, blocked in a read where a signal would land, gets
// neither: the child ends by its own exit, with status 0.
TEST(QuitSignalsTest, FirstSignalIsTakenAndTheSecondAbsorbed) {
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    QuitSignals quit;
    int helperPipe[2];
    if (::pipe(helperPipe) != 0) ::_exit(2);
    std::thread helper([&] { ReadByte(helperPipe[0]); });
    char ready = 'r';
    if (::write(toParent[1], &ready, 1) != 1) ::_exit(2);
    char got = quit.Wait() == SIGTERM ? 't' : '?';
    if (::write(toParent[1], &got, 1) != 1) ::_exit(2);
    ReadByte(toChild[0]);  // the second signal has been sent
    ::close(helperPipe[1]);
    helper.join();
    ::_exit(0);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  ASSERT_EQ(ReadByte(toParent[0]), 'r');
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(ReadByte(toParent[0]), 't');
  // Pending in the child once kill returns.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  WriteByte(toChild[1], 'g');
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(toParent[0]);
  ::close(toChild[1]);
}

// SIGINT is a quit as well.
TEST(QuitSignalsTest, InterruptIsAQuit) {
  int toParent[2];
  ASSERT_EQ(::pipe(toParent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    QuitSignals quit;
    char ready = 'r';
    if (::write(toParent[1], &ready, 1) != 1) ::_exit(2);
    ::_exit(quit.Wait() == SIGINT ? 0 : 3);
  }
  ::close(toParent[1]);
  ASSERT_EQ(ReadByte(toParent[0]), 'r');
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(toParent[0]);
}

}  // namespace
}  // namespace scribbet::backend
