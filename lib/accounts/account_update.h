// Rewriting the account files: one entry or one member of /etc/passwd,
// /etc/shadow, /etc/group or /etc/gshadow, replaced through a "+" file with a
// "-" backup and a write lock, so that a failed update leaves the file whole.
#pragma once

#include "lib/io/unique_fd.h"

enum class account_update { set_password, add, remove };

// What it does follows the mode:
//   name, text      set_password: set the entry's password field to text (in
//                   a shadow file also its last-change day); add: drop the
//                   entry's lines and append "name:text"; remove: drop them
//   name, member    add: add the member to the entry's list; remove: take it
//                   out
//   member only     remove the member from every list
// Returns the number of lines changed or added (0 for a deletion, and when a
// shadow file does not exist), or -1 after reporting the failure, the account
// file then untouched. Texts that would add records or shift fields (a
// newline anywhere, ":" in a name, member or password, "," in a member) are
// refused with -1.
int update_account_file(account_update mode, const char* path, const char* name, const char* text,
                        const char* member);

// Holds the account files while a command chooses a free id and writes the
// entries that take it, so that two at once never choose the same one: a
// write lock on /etc/.pwd.lock, the lock file that account tools share.
// Waits up to 15 seconds for another holder; none, after reporting it, when
// the lock could not be had. Closing the descriptor releases it.
unique_fd lock_account_files();
