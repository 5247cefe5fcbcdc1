/* The kernel's values of the ioprio_set(2) interface, read from its own
 * header, which compiles as C only. */

#include <linux/ioprio.h>

int KernelIoprioWhoProcess(void) { return IOPRIO_WHO_PROCESS; }
int KernelIoprioClassIdle(void) { return IOPRIO_CLASS_IDLE; }
int KernelIoprioClassShift(void) { return IOPRIO_CLASS_SHIFT; }
int KernelIoprioValue(int ioClass, int level) {
  return IOPRIO_PRIO_VALUE(ioClass, level);
}
