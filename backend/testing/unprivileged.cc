/*
 * Repeats a gtest test as nobody when the process is root. RerunUnprivileged passes the current
 * test's name to RunUnprivileged, which starts this binary through setpriv, filtered to that test,
 * and checks its status and output. The child is not root, so there RerunUnprivileged returns
 * false and the body runs.
 */
#include "backend/testing/unprivileged.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "backend/testing/support.h"

namespace scribbet::test {

namespace {

const std::vector<std::string> kSetpriv = {"setpriv", "--reuid=nobody",
                                           "--regid=nogroup", "--clear-groups"};

}  // namespace

Unprivileged::Unprivileged() : uid(::geteuid()), gid(::getegid()) {
  if (uid != 0) return;
  const struct passwd* pw = ::getpwnam("nobody");
  const struct group* gr = ::getgrnam("nogroup");
  if (pw == nullptr || gr == nullptr) {
    ADD_FAILURE() << "running as root: needs the user nobody and the group "
                     "nogroup to check permissions";
    // The prefix stays empty, which makes RunUnprivileged return without starting a child.
    return;
  }
  uid = pw->pw_uid;
  gid = gr->gr_gid;
  prefix = kSetpriv;
}

bool RerunUnprivileged() {
  if (::geteuid() != 0) return false;
  const testing::TestInfo* test =
      testing::UnitTest::GetInstance()->current_test_info();
  RunUnprivileged(std::string(test->test_suite_name()) + "." + test->name());
  return true;
}

void RunUnprivileged(const std::string& testName) {
  Unprivileged user;
  if (user.prefix.empty()) return;
  SpawnOptions o;
  // Resolved here because setpriv runs first in the child, where /proc/self/exe would name setpriv
  // instead.
  o.program = std::filesystem::read_symlink("/proc/self/exe");
  o.prefix = user.prefix;
  RunResult r =
      RunBinary({"--gtest_filter=" + testName,
                 "--gtest_also_run_disabled_tests", "--gtest_color=no"},
                std::move(o), std::chrono::minutes(2));
  // The child must have run the test and passed it, not filtered it away
  // or skipped it.
  EXPECT_TRUE(r.status == 0 &&
              r.out.find("[  PASSED  ] 1 test.") != std::string::npos)
      << testName << " as nobody, status " << r.status << ":\n"
      << r.out << r.err;
}

}  // namespace scribbet::test
