// Login records: the entries of /var/run/utmp and /var/log/wtmp, written
// through the platform's utmp interface for the terminal-line, login, remote
// login and init commands. Failures are silent, as in that interface.
#pragma once

#include <sys/types.h>
#include <utmp.h>

// The id field of a terminal line: the line from its fourth character on
// (the whole line when shorter), at most four bytes; for a line that begins
// with "p", "p" and the last three bytes of that part.
void login_record_id_of_line(const char* line, char (&id)[sizeof(utmp::ut_id)]);

// Creates /var/run/utmp (mode 0664) when it is not readable and writable.
void create_utmp_if_missing();

// Writes a new record of the pid (line, its id, user, host, the time now) to
// utmp and appends it to wtmp. A leading "/dev/" of the line is left out.
void write_new_login_record(pid_t pid, short type, const char* line, const char* user,
                            const char* host);

// Moves the pid's utmp entry to the new type, replacing the texts given and
// clearing the host unless the type moves forward, and appends the result
// to wtmp. Without an entry a new record is written, except for
// DEAD_PROCESS, which then does nothing.
void update_login_record(pid_t pid, short new_type, const char* line, const char* user,
                         const char* host);

// update_login_record to DEAD_PROCESS with no texts.
void mark_login_record_dead(pid_t pid);
