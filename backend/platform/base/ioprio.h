#pragma once

// The values of ioprio_set(2), part of the kernel's stable interface. The
// kernel's own header cannot be included from C++: newer versions declare a
// function with a parameter named `class`.

namespace scribbet::base {

// ioprio_set's `which`: the process (or thread) named by its id.
inline constexpr int kIoprioWhoProcess = 1;
// The class that gets disk time only when no other process wants it.
inline constexpr int kIoprioClassIdle = 3;
// Where the class stands in a priority value; the level is below it.
inline constexpr int kIoprioClassShift = 13;

// The priority value of a class and a level within it (0 to 7).
constexpr int IoprioValue(int ioClass, int level) {
  return (ioClass << kIoprioClassShift) | level;
}

}  // namespace scribbet::base
