// The account database: /etc/passwd read by the system itself, never through
// the C library's name-service functions.
//
// A record returned here stays valid until the next lookup in the same file.
#pragma once

#include <pwd.h>
#include <sys/types.h>

passwd* find_passwd_by_name(const char* name);
// The uid is compared as decimal text, so "007" in the file is not uid 7.
passwd* find_passwd_by_uid(uid_t uid);

// Enumeration of /etc/passwd: the first call opens it; NULL at the end.
passwd* next_passwd_entry();
void rewind_passwd_scan();
void end_passwd_scan();
