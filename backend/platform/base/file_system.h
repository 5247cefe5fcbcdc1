#pragma once

// What kind of file system a file lies on.

#include <sys/stat.h>

namespace scribbet::base {

// Whether the open file fd lies on one of the kernel's own file systems
// (procfs, sysfs, debugfs, tracefs, cgroup, securityfs and the like), whose
// "regular files" are views of the kernel's state: their size says nothing
// of what a read gives (/proc/self/pagemap is "0 bytes" and reads without
// end), and their content may be the process's own memory map. Such files
// are no documents and no attachments. False when the file system cannot
// be told.
bool OnPseudoFileSystem(int fd);
// The same for the file whose fstat is st. A file on a block device is never
// on one (the kernel's own file systems have no device, and are numbered
// under major 0), which spares the statfs: on ext4 it adds up counters of
// every processor.
bool OnPseudoFileSystem(int fd, const struct stat& st);

}  // namespace scribbet::base
