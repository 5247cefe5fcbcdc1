/*
 * Checks the temporary and lock names against literal spellings, then feeds what the builders make
 * to the checkers. Near misses, each breaking the shape in some way, must be refused. Names of 300
 * bytes exercise the cut to kMaxTempBase.
 */
#include "backend/internal/store/temp_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace scribbet::store {
namespace {

TEST(TempNameTest, BesideTheTargetAndRecognised) {
  EXPECT_EQ(TempName("data/notes/a.md", 0x0123456789abcdefULL),
            "data/notes/.a.md.0123456789abcdef.tmp");
  EXPECT_EQ(TempName("a.md", 0), ".a.md.0000000000000000.tmp");
  const std::string longName(300, 'n');
  const std::string cut = TempName("d/" + longName, 1);
  EXPECT_EQ(cut,
            "d/." + std::string(kMaxTempBase, 'n') + ".0000000000000001.tmp");

  // The checkers take a bare entry name, so substr(2) drops "d/" from the cut name. For a name
  // without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps it whole.
  for (const std::string& made : {TempName("x/a.md", NextSalt()),
                                  TempName("b", NextSalt()), cut.substr(2)}) {
    std::string name = made.substr(made.rfind('/') + 1);
    EXPECT_TRUE(IsTempName(name)) << name;
  }
  // A set drops duplicates, so 100 entries mean that no two salts collided.
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) names.insert(TempName("a.md", NextSalt()));
  EXPECT_EQ(names.size(), 100u);
}

TEST(TempNameTest, OtherNamesAreNotTemporary) {
  for (const char* name : {
           "a.md",
           ".a.md",
           ".a.md.tmp",
           "..0123456789abcdef.tmp",       // no name
           ".a.md.0123456789ABCDEF.tmp",   // upper-case digits
           ".a.md.0123456789abcde.tmp",    // 15 digits
           ".a.md.0123456789abcdefa.tmp",  // 17 digits
           "a.md.0123456789abcdef.tmp",    // not hidden
           ".a.md.0123456789abcdef.tmp~",  // an editor's backup
           ".a.md_0123456789abcdef.tmp",   // no dot before the digits
           ".a.md.0123456789abcdef.TMP",
       }) {
    EXPECT_FALSE(IsTempName(name)) << name;
  }
  // One byte over the longest base: 223 bytes in all, where 222 is the limit.
  EXPECT_FALSE(IsTempName("." + std::string(kMaxTempBase + 1, 'n') +
                          ".0123456789abcdef.tmp"));
}

TEST(LockNameTest, HiddenBesideTheDocumentAndRecognised) {
  EXPECT_EQ(LockName("plan.md"), ".plan.md.lock");
  const std::string longName(300, 'n');
  EXPECT_EQ(LockName(longName), "." + std::string(kMaxTempBase, 'n') + ".lock");
  // The two shapes must stay apart, so a lock file is never taken for a save's leftover.
  for (const std::string& name : {LockName("a.md"), LockName(longName)}) {
    EXPECT_TRUE(IsLockName(name)) << name;
    EXPECT_FALSE(IsTempName(name)) << name;
  }
  // ".lock" ends rightly but has no name before the suffix.
  for (const char* name : {"a.md.lock", ".lock", ".a.md.lock~", ".a.md",
                           ".a.md.0123456789abcdef.tmp"}) {
    EXPECT_FALSE(IsLockName(name)) << name;
  }
}

}  // namespace
}  // namespace scribbet::store
