#pragma once

// What kind of file system a file lies on.

namespace scribbet::base {

// Whether the open file fd lies on one of the kernel's own file systems
// (procfs, sysfs, debugfs, tracefs, cgroup, securityfs and the like), whose
// "regular files" are views of the kernel's state: their size says nothing
// of what a read gives (/proc/self/pagemap is "0 bytes" and reads without
// end), and their content may be the process's own memory map. Such files
// are no documents and no attachments. False when the file system cannot
// be told.
bool OnPseudoFileSystem(int fd);

}  // namespace scribbet::base
