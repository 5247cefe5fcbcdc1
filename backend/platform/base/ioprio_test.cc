/*
 * Compares the constants and the priority packing of ioprio.h with the values that C functions
 * return from the kernel's header.
 */
#include "backend/platform/base/ioprio.h"

#include <gtest/gtest.h>

// From ioprio_kernel.c, compiled as C against the kernel's header.
extern "C" {
int KernelIoprioWhoProcess(void);
int KernelIoprioClassIdle(void);
int KernelIoprioClassShift(void);
int KernelIoprioValue(int ioClass, int level);
}

namespace scribbet::base {
namespace {

TEST(IoprioTest, ValuesAreTheKernels) {
  EXPECT_EQ(kIoprioWhoProcess, KernelIoprioWhoProcess());
  EXPECT_EQ(kIoprioClassIdle, KernelIoprioClassIdle());
  EXPECT_EQ(kIoprioClassShift, KernelIoprioClassShift());
  // Covers classes 1 to 3 with levels 0 to 7; class 3 with level 7 gives 3 * 8192 + 7 = 24583.
  for (int ioClass : {1, 2, kIoprioClassIdle}) {
    for (int level = 0; level < 8; ++level) {
      EXPECT_EQ(IoprioValue(ioClass, level), KernelIoprioValue(ioClass, level))
          << "class " << ioClass << " level " << level;
    }
  }
}

}  // namespace
}  // namespace scribbet::base
