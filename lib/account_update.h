// Rewriting the account files: one entry or one member of /etc/passwd,
// /etc/shadow, /etc/group or /etc/gshadow, replaced through a "+" file with a
// "-" backup and a write lock, so that a failed update leaves the file whole.
#pragma once

// What it does follows the first letter of current_applet_name:
//   name, text      "p" or "c": set the entry's password field to text (in a
//                   shadow file also its last-change day); "a": drop the
//                   entry's lines and append "name:text"; other: drop them
//   name, member    "a": add the member to the entry's list; other: remove it
//   member only     remove the member from every list
// Returns the number of lines changed or added (0 for a deletion, and when a
// shadow file does not exist), or -1 after reporting the failure, the account
// file then untouched. Texts that would add records or shift fields (a
// newline anywhere, ":" in a name, member or password, "," in a member) are
// refused with -1.
int update_account_file(const char* path, const char* name, const char* text, const char* member);
