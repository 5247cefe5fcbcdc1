/*
 * Exercises Check against real folders in a temporary directory: ones that open, ones that are
 * missing or are not folders, and one whose mode denies reading. Failures are compared as whole
 * sentences, so a change of wording in Check has to be made here too. Two tests change state
 * outside their own variables, the working directory and a folder's mode, and put it back before
 * they compare anything.
 */
#include "backend/internal/datadir/datadir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "backend/testing/support.h"
#include "backend/testing/unprivileged.h"

namespace scribbet::datadir {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(DataDirTest, FolderThatOpens) {
  TempDir dir;
  EXPECT_FALSE(Check(dir.path()));
  fs::create_directory(dir / "notes");
  EXPECT_FALSE(Check(dir / "notes"));
  // The link's target is relative, so it resolves beside the link, to the notes folder made above,
  // and not from the working directory.
  fs::create_directory_symlink("notes", dir / "link");
  EXPECT_FALSE(Check(dir / "link"));
}

// Each message names the folder by its absolute path, why it cannot be
// used, and what to do.
TEST(DataDirTest, WhatIsWrongAndWhatToDo) {
  TempDir dir;
  const std::string d = dir.path();
  test::WriteFile(dir / "file", "x");
  fs::create_directory(dir / "with space");
  struct Case {
    std::string dir;
    base::ErrorKind kind;
    std::string message;
  };
  const std::string elsewhere =
      "start scribbet with --data-dir set to the folder of your notes.";
  // The path is shown without its trailing slash ("/none/deeper/" becomes "/none/deeper"), and
  // only the mkdir command quotes a path with a space. A path at or below a plain file is
  // kNotFound too, but gets no mkdir advice.
  const Case cases[] = {
      {d + "/none", base::ErrorKind::kNotFound,
       "The data directory " + d +
           "/none does not exist. Create it (mkdir -p " + d + "/none), or " +
           elsewhere},
      {d + "/none/deeper/", base::ErrorKind::kNotFound,
       "The data directory " + d +
           "/none/deeper does not exist. Create it (mkdir -p " + d +
           "/none/deeper), or " + elsewhere},
      {d + "/with space/none", base::ErrorKind::kNotFound,
       "The data directory " + d +
           "/with space/none does not exist. Create it (mkdir -p '" + d +
           "/with space/none'), or " + elsewhere},
      {d + "/file", base::ErrorKind::kNotFound,
       "The data directory " + d + "/file is not a folder. Make it one, or " +
           elsewhere},
      {d + "/file/x", base::ErrorKind::kNotFound,
       "The data directory " + d + "/file/x is not a folder. Make it one, or " +
           elsewhere},
  };
  for (const Case& c : cases) {
    base::Error err = Check(c.dir);
    EXPECT_EQ(err.Kind(), c.kind) << c.dir;
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(DataDirTest, RelativeNamesAreShownFromTheWorkingDirectory) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  base::Error err = Check("./data");
  // Restored before the comparison and before dir goes out of scope, so that later tests do not
  // start in a removed folder.
  fs::current_path(before);
  // The working directory is reported with symbolic links resolved, so the expected path must be
  // canonical as well; the "./" is gone from it.
  const std::string where = fs::canonical(dir.path()).string() + "/data";
  EXPECT_EQ(err.Message(), "The data directory " + where +
                               " does not exist. Create it (mkdir -p " + where +
                               "), or start scribbet with --data-dir set to "
                               "the folder of your notes.");
}

// Run as an unprivileged user: root may read any folder.
TEST(DataDirTest, UnreadableFolder) {
  if (test::RerunUnprivileged()) return;
  TempDir dir;
  fs::create_directory(dir / "closed");
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
  // Check must run while the mode is 0; the mode is then reset ahead of the assertions, as a
  // failed ASSERT returns at once.
  base::Error err = Check(dir / "closed");
  ::chmod((dir / "closed").c_str(), 0755);
  // The effective user is the one whose rights decide whether a folder opens.
  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string user = pw->pw_name;
  EXPECT_EQ(err.Kind(), base::ErrorKind::kPermission);
  EXPECT_EQ(
      err.Message(),
      "The data directory " + dir.path() + "/closed cannot be read by " + user +
          ", the user scribbet runs as (permission denied). Give " + user +
          " read and write access to it, run scribbet as its owner, or "
          "start scribbet with --data-dir set to the folder of your "
          "notes.");
}

}  // namespace
}  // namespace scribbet::datadir
