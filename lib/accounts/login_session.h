// What the login commands share besides the login records: the secure
// terminal list, the login environment and the prompt.
#pragma once

#include "lib/accounts/accounts.h"

// True when /etc/securetty lists the terminal (a name without "/dev/"), and
// when that file cannot be opened.
bool tty_is_listed_secure(const char* tty);

enum : unsigned {
    // Set HOME and SHELL, and USER and LOGNAME for an account other than root.
    LOGIN_ENV_CHANGE = 1 << 0,
    // Clear the environment but TERM, then set PATH, USER, LOGNAME, HOME, SHELL.
    LOGIN_ENV_CLEAR = 1 << 1,
    // When the home directory cannot be entered, go to /tmp instead of /.
    LOGIN_ENV_TMP_FALLBACK = 1 << 2,
    // Stay in the current directory.
    LOGIN_ENV_NO_CHDIR = 1 << 4,
};

// Enters the account's home directory and sets its environment as the
// flags say; shell NULL or empty means "/bin/sh". Dies only when the
// fallback directory cannot be entered either.
void set_up_login_environment(const char* shell, unsigned flags, const passwd_record& account);

// Prints "HOST login: " and flushes.
void print_login_prompt();
