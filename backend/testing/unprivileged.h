#pragma once

// Tests of permission rules. Root passes every permission check, so such a
// test run as root (as CI runs) would prove nothing; it runs again as the
// user nobody instead. The checkout may lie where nobody cannot reach it
// (under root's 0700 home): what nobody runs is first linked or copied into
// a scratch directory it can reach.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/testing/support.h"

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
// child ran that test and it passed. The child finds scribbet through
// SCRIBBET_BINARY (BinaryPath), at a copy it can run.
void RunUnprivileged(const std::string& testName);

// A directory that every user can reach, holding a link to (or a copy of)
// each file of paths under its own name; removed with the object.
class ReachableCopies {
 public:
  explicit ReachableCopies(const std::vector<std::string>& paths);
  const std::string& dir() const { return dir_.path(); }
  std::string operator/(std::string_view name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

// The user to start scribbet as, so that permissions bite: nobody, through
// setpriv, when this process runs as root; else this process's own user.
// Fails the current test when root finds no user nobody or group nogroup.
struct Unprivileged {
  Unprivileged();
  // Options that start scribbet as this user: prefix and program set.
  SpawnOptions Options() const;

  std::vector<std::string> prefix;  // for SpawnOptions::prefix
  std::string program;              // scribbet where this user can run it
  uid_t uid;
  gid_t gid;
  std::string name;  // the user's name

 private:
  std::shared_ptr<ReachableCopies> reach;  // holds program's copy, for root
};

}  // namespace scribbet::test
