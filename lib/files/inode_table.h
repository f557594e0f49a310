// The process-wide table of seen inodes: the copier finds hard links and
// directories it made itself through it, and the disk-usage walk counts each
// inode once.
#pragma once

#include <sys/stat.h>

// The name remembered for the file's device and inode (and its being a
// directory or not), or NULL. The text stays valid for the whole process.
const char* lookup_inode_name(const struct stat& status);
// Remembers the file under the given name (NULL for ""); a later entry for
// the same inode replaces the name.
void remember_inode_name(const struct stat& status, const char* name);
