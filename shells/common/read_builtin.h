// The body of the read builtin and the whole ulimit builtin, shared by both
// shells. Messages carry the applet name.
#pragma once

enum : int {
    READ_SILENT = 1 << 0, // -s
    READ_RAW = 1 << 1,    // -r
};

struct read_request {
    int flags;
    void (*assign)(void* data, const char* name, const char* value);
    void* data;
    char** names;           // NULL-terminated; empty means REPLY
    const char* separators; // IFS, or NULL for " \t\n"
    const char* count;      // -n
    const char* prompt;     // -p
    const char* timeout;    // -t
    const char* fd;         // -u
    const char* delimiter;  // -d
    // Called while waiting; returns true when the wait must end (a signal).
    bool (*interrupted)();
};

// A result: 0 for a line, 1 for end of input, time-out or a read error.
struct read_result {
    int status;
    const char* error; // "invalid count" ...: raised by the caller
};

read_result shell_read(const read_request& request);
int ulimit_builtin(char** argv);
