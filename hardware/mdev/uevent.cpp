// uevent: print the kernel's device events, or run a program for each with
// the event's variables in its environment.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "core/command.h"
#include "hardware/mdev/kernel_events.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/process/spawn.h"

KORVANE_COMMAND("uevent", uevent_entry, sbin, drop,
                "[PROG [ARGS]]\n"
                "\n"
                "Listen to the kernel's device events. Without PROG print each event,\n"
                "one variable a line after an empty line; with PROG run it for each\n"
                "event with the event's variables in its environment");

namespace {

// A fresh mapping for every message, so that the memory of a large one goes
// back to the system at once.
constexpr std::size_t MESSAGE_BUFFER_SIZE = 16 * 1024;
constexpr std::size_t EVENT_VARIABLES_MAX = 127;

void print_event(const char* message, std::size_t length) {
    std::putchar('\n');
    for (std::size_t at = 0; at < length;) {
        const std::size_t size = strnlen(message + at, length - at);
        std::fwrite(message + at, 1, size, stdout);
        std::putchar('\n');
        at += size + 1;
    }
    if (std::fflush(stdout) != 0)
        fatal_errno_text("write error");
}

std::vector<const char*> event_variables(const char* message, std::size_t length) {
    std::vector<const char*> variables;
    for (std::size_t at = 0; at < length;) {
        const char* text = message + at;
        const std::size_t size = strnlen(text, length - at);
        if (std::memchr(text, '=', size) && variables.size() < EVENT_VARIABLES_MAX)
            variables.push_back(text);
        at += size + 1;
    }
    return variables;
}

void run_for_event(char** program, const std::vector<const char*>& variables) {
    for (const char* assignment : variables) {
        const char* equals = std::strchr(assignment, '=');
        const std::string name(assignment, equals);
        if (!name.empty())
            setenv_or_die(name.c_str(), equals + 1);
    }
    launch_program_and_wait(program);
    for (const char* assignment : variables)
        unset_env_assignment(assignment);
}

} // namespace

int uevent_entry(int, char** argv) {
    char** program = argv[1] ? argv + 1 : nullptr;
    const int socket_fd = open_kernel_event_socket();
    for (;;) {
        void* mapping = mmap(nullptr, MESSAGE_BUFFER_SIZE, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
            fatal_errno_text("mmap");
        char* message = static_cast<char*>(mapping);
        if (const auto length = receive_kernel_event(socket_fd, message, MESSAGE_BUFFER_SIZE - 1)) {
            message[*length] = '\0';
            if (!program)
                print_event(message, *length);
            else
                run_for_event(program, event_variables(message, *length));
        }
        munmap(mapping, MESSAGE_BUFFER_SIZE);
    }
}
