#pragma once

// Tests of permission rules. Root passes every permission check, so such a
// test run as root (as CI runs) would prove nothing; it runs again as the
// user nobody instead.

#include <sys/types.h>

#include <string>
#include <vector>

namespace scribbet::test {

// When this process runs as root, runs the current test once more in a
// child process of this test binary as the user nobody and the group
// nogroup, with no other groups (setpriv), and reports the child's failures
// as this test's; returns true then, and the test returns at once:
//   if (test::RerunUnprivileged()) return;
// Returns false when this process is not root: the test runs here.
bool RerunUnprivileged();

// The run RerunUnprivileged makes, of the test "Suite.Name" of this binary
// (disabled ones too), needing root: fails the current test unless the
// child ran that test and it passed.
void RunUnprivileged(const std::string& testName);

// The user to start scribbet as, so that permissions bite: nobody, through
// setpriv, when this process runs as root; else this process's own user.
// Fails the current test when root finds no user nobody or group nogroup.
struct Unprivileged {
  Unprivileged();
  std::vector<std::string> prefix;  // for SpawnOptions::prefix
  uid_t uid;
  gid_t gid;
};

}  // namespace scribbet::test
