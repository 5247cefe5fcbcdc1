#include <gtest/gtest.h>

#include "backend/integration/support.h"

namespace scribbet::integration {
namespace {

// The binary starts and writes its first line.
TEST(SmokeTest, StartsWithTheStartupLine) {
  RunResult r = RunBinary({"--help"});
  EXPECT_NE(r.out.find("Starting scribbet server"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace scribbet::integration
