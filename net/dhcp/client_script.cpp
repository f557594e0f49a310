// The DHCP clients' script runs and their move to the background.

#include "net/dhcp/client_script.h"

#include <cerrno>
#include <cstdlib>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"
#include "lib/time/date_time.h"
#include "net/dhcp/dhcp_message.h"

std::uint8_t requested_option_code(const char* text, const dhcp_option_row* table,
                                   const char* names) {
    char* end;
    errno = 0;
    const std::uint32_t code = text_to_u32_checked(text, &end, 10);
    if (!errno && !*end && *text && code < DHCP_END)
        return static_cast<std::uint8_t>(code);
    return table[option_index_or_die(text, names)].code;
}

unsigned long run_client_script(const char* script, const char* command,
                                const std::vector<std::string>& variables) {
    if (dhcp_verbosity >= 1)
        report_info("executing %s %s", script, command);
    // putenv keeps the texts themselves, so they live here until removed.
    std::vector<std::string> environment = variables;
    for (std::string& variable : environment)
        putenv(variable.data());
    const std::uint64_t start = monotonic_milliseconds();
    char* const argv[] = {const_cast<char*>(script), const_cast<char*>(command), nullptr};
    launch_program_and_wait(argv);
    const std::uint64_t took = monotonic_milliseconds() - start;
    for (const std::string& variable : environment) {
        if (dhcp_verbosity >= 2)
            report_info(" %s", variable.c_str());
        unset_env_assignment(variable.c_str());
    }
    return static_cast<unsigned long>(took);
}

void client_to_background(const char* pidfile) {
    become_daemon(0);
    message_destination &= static_cast<std::uint8_t>(~MESSAGE_TO_STDERR);
    write_pid_to_path(pidfile);
}
