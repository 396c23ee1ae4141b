// The file system as target resolution and the config-file check see it:
// what kind of item a path names, and an item opened for reading. The two
// calls go through Services, so that a test can make an item change between
// the look and the open, or a look fail, where the disk cannot be made to.
#pragma once

#include <sys/stat.h>

namespace trvk {

// stat(2) of path, links followed: 0, or -1 with errno set.
int statItem(const char* path, struct stat* item);

// A descriptor of path opened to read (close-on-exec), or -1 with errno set.
// The open does not wait (O_NONBLOCK): a named pipe put in a file's place
// opens at once, for the caller's fstat to refuse; nor does it take a
// terminal as the controlling one.
int openForReading(const char* path);

}  // namespace trvk
