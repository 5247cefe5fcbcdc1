/*
 * Lets a root test process run programs as nobody by putting a setpriv command in front of them.
 * What nobody must execute is first linked or copied into a scratch directory that lives as long
 * as the object owning it. Without root the prefix stays empty and the built binary is used in
 * place.
 */
#include "backend/testing/unprivileged.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace scribbet::test {

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kSetpriv = {"setpriv", "--reuid=nobody",
                                           "--regid=nogroup", "--clear-groups"};

}  // namespace

ReachableCopies::ReachableCopies(const std::vector<std::string>& paths) {
  ::chmod(dir_.path().c_str(), 0755);
  for (const std::string& p : paths) {
    const fs::path to = dir_ / fs::path(p).filename().string();
    std::error_code ec;
    // A hard link costs nothing and names the same file, whose own mode
    // lets everyone run it; another file system needs a copy.
    fs::create_hard_link(p, to, ec);
    // Each call clears ec on success, so a failure is reported only when link and copy both
    // failed, as for two paths with the same file name: neither call overwrites.
    if (ec) fs::copy_file(p, to, ec);
    if (ec) ADD_FAILURE() << "cannot copy " << p << ": " << ec.message();
  }
}

Unprivileged::Unprivileged()
    : program(BinaryPath()), uid(::geteuid()), gid(::getegid()) {
  if (uid != 0) {
    if (const struct passwd* pw = ::getpwuid(uid)) name = pw->pw_name;
    return;
  }
  const struct passwd* pw = ::getpwnam("nobody");
  const struct group* gr = ::getgrnam("nogroup");
  if (pw == nullptr || gr == nullptr) {
    ADD_FAILURE() << "running as root: needs the user nobody and the group "
                     "nogroup to check permissions";
    return;
  }
  uid = pw->pw_uid;
  gid = gr->gr_gid;
  name = pw->pw_name;
  prefix = kSetpriv;
  reach =
      std::make_shared<ReachableCopies>(std::vector<std::string>{BinaryPath()});
  program = *reach / fs::path(BinaryPath()).filename().string();
}

// The options carry only the path, so this object, or a copy sharing reach, must outlive the start
// of the program.
SpawnOptions Unprivileged::Options() const {
  SpawnOptions o;
  o.prefix = prefix;
  o.program = program;
  return o;
}

// The child makes this same call as nobody, gets false and runs the body, which ends the
// recursion. Call it only inside a running test, since current_test_info is null elsewhere.
bool RerunUnprivileged() {
  if (::geteuid() != 0) return false;
  const testing::TestInfo* test =
      testing::UnitTest::GetInstance()->current_test_info();
  RunUnprivileged(std::string(test->test_suite_name()) + "." + test->name());
  return true;
}

void RunUnprivileged(const std::string& testName) {
  Unprivileged user;
  // Empty when not root, or when nobody or nogroup is missing, which has already failed the test.
  if (user.prefix.empty()) return;
  const std::string self = fs::read_symlink("/proc/self/exe");
  ReachableCopies copies({self});
  SpawnOptions o;
  o.program = copies / fs::path(self).filename().string();
  o.prefix = user.prefix;
  o.cwd = copies.dir();
  o.env = {"SCRIBBET_BINARY=" + user.program};
  // Colour is off so that no escape codes split the PASSED line searched for below.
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
